// ISO-8601 times in UTC: "2026-12-14T05:06:07+00:00", with ".ffffff" only when
// the microseconds are non-zero. Reading accepts "+00:00", other offsets and "Z".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace trevik::common {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

TimePoint now_utc();
std::string format_iso8601(TimePoint t);
// None when the text is not an ISO-8601 date-time.
std::optional<TimePoint> parse_iso8601(std::string_view text);
// Seconds since the epoch as a double.
double to_epoch_seconds(TimePoint t);

}  // namespace trevik::common
