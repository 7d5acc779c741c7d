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

// A date-time as written: its date and time of day (read as if they were UTC)
// and the offset from UTC when the text carries one ("Z" is offset 0).
struct DateTime {
  TimePoint wall;
  std::optional<int> offset_seconds;  // none: a time without a zone

  // The instant; a time without a zone is taken as UTC.
  TimePoint utc() const;
  bool operator==(const DateTime&) const = default;
};

// Accepts a date ("2026-12-14" or "20261214"), optionally followed by "T" or
// a blank and a time of day ("05", "05:06", "05:06:07", "050607", with a
// fraction of up to any digits, truncated to microseconds), and an optional
// offset ("Z", "+05", "+05:30", "+0530", "-05:30:15").
std::optional<DateTime> parse_datetime(std::string_view text);
// "2026-12-14T05:06:07[.ffffff]" plus "+HH:MM" (":SS" when not whole minutes)
// only when the value carries an offset.
std::string format_datetime(const DateTime& t);

}  // namespace trevik::common
