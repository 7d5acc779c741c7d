/*
 * Converts between microsecond time points and ISO 8601 style text, and turns local wall times
 * into UTC. Parsing runs a cursor once from left to right over date, clock, fraction and offset,
 * and gives nullopt on malformed input instead of throwing. The wall time and its optional offset
 * stay separate in DateTime, so formatting can show the local time as given; the offset is applied
 * only when a UTC instant is asked for.
 */
#include "common/time.hpp"

#include <cstdio>
#include <cstdlib>

namespace trevik::common {
namespace {

using namespace std::chrono;

std::string format_wall(TimePoint t) {
  // floor rounds towards the past, so the remainder is never negative even before 1970: one
  // microsecond before the epoch gives 1969-12-31 and 23:59:59.999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;
  const auto h = duration_cast<hours>(since_midnight);
  const auto m = duration_cast<minutes>(since_midnight - h);
  const auto s = duration_cast<seconds>(since_midnight - h - m);
  const auto us = (since_midnight - h - m - s).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out = buf;
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  return out;
}

std::string format_offset(int offset) {
  // The sign is taken first and the fields are split from the absolute value, since division of a
  // negative offset would put a minus in each field: -5400 gives "-01:30".
  const char sign = offset < 0 ? '-' : '+';
  const int a = std::abs(offset);
  char buf[32];
  if (a % 60 == 0)
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a / 60 % 60);
  else
    std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, a / 3600, a / 60 % 60, a % 60);
  return buf;
}

// A cursor over the text with fixed-width digit fields.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos >= s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  bool digit_at(std::size_t i) const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  // Reads exactly n digits. The cursor moves only on success, so a failed read consumes nothing.
  std::optional<int> digits(std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!digit_at(pos + i)) return std::nullopt;
      v = v * 10 + (s[pos + i] - '0');
    }
    pos += n;
    return v;
  }
};

// HH[:MM[:SS]] or HH[MM[SS]]: a colon after the first field sets the form for
// the rest. False when malformed; `has_c` tells whether the third field came.
bool read_clock(Reader& r, int& a, int& b, int& c, bool& has_c) {
  // Fields that are absent leave b and c untouched, so callers set them to 0 beforehand. A mixed
  // form such as "12:3045" succeeds here after "12:30" and leaves "45" for the caller to reject.
  auto first = r.digits(2);
  if (!first) return false;
  a = *first;
  has_c = false;
  const bool extended = r.peek(':');
  // Whether another field follows (its colon consumed in the extended form).
  const auto more = [&] { return extended ? r.eat(':') : r.digit_at(r.pos); };
  if (!more()) return true;
  auto second = r.digits(2);
  if (!second) return false;
  b = *second;
  if (!more()) return true;
  auto third = r.digits(2);
  if (!third) return false;
  c = *third;
  has_c = true;
  return true;
}

}  // namespace

TimePoint now_utc() { return time_point_cast<microseconds>(system_clock::now()); }

std::string format_iso8601(TimePoint t) { return format_wall(t) + "+00:00"; }

double to_epoch_seconds(TimePoint t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

// Local time minus offset: 12:00 at +02:00 is 10:00 UTC. A missing offset counts as UTC.
TimePoint DateTime::utc() const { return wall - seconds(offset_seconds.value_or(0)); }

std::string format_datetime(const DateTime& t) {
  std::string out = format_wall(t.wall);
  if (t.offset_seconds) out += format_offset(*t.offset_seconds);
  return out;
}

std::optional<DateTime> parse_datetime(std::string_view text) {
  Reader r{text};
  auto y = r.digits(4);
  if (!y) return std::nullopt;
  const bool extended = r.eat('-');
  auto mo = r.digits(2);
  if (!mo || (extended && !r.eat('-'))) return std::nullopt;
  auto d = r.digits(2);
  if (!d) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // Rejects days the calendar lacks, such as 30 February, before the conversion to sys_days.
  if (!ymd.ok()) return std::nullopt;

  int hh = 0, mm = 0, ss = 0;
  long long us = 0;
  std::optional<int> offset;
  if (!r.done()) {
    if (!r.eat('T') && !r.eat(' ')) return std::nullopt;
    bool has_s = false;
    if (!read_clock(r, hh, mm, ss, has_s)) return std::nullopt;
    if (has_s && (r.peek('.') || r.peek(','))) {
      ++r.pos;
      const std::size_t start = r.pos;
      while (r.digit_at(r.pos)) ++r.pos;
      const std::size_t n = r.pos - start;
      if (n == 0) return std::nullopt;
      // Digits past the sixth are cut, not rounded, and short fractions are padded on the right:
      // ".5" becomes 500000 microseconds.
      std::string frac(text.substr(start, std::min<std::size_t>(n, 6)));
      frac.resize(6, '0');
      us = std::atoll(frac.c_str());
    }
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    if (r.eat('Z')) {
      // Zero differs from no offset: format_datetime prints "+00:00" for it.
      offset = 0;
    } else if (r.peek('+') || r.peek('-')) {
      const int sign = text[r.pos] == '-' ? -1 : 1;
      ++r.pos;
      int oh = 0, om = 0, os = 0;
      bool has_os = false;
      if (!read_clock(r, oh, om, os, has_os)) return std::nullopt;
      if (oh > 23 || om > 59 || os > 59) return std::nullopt;
      // The sign covers the whole sum: "-05:30" gives -19800.
      offset = sign * (oh * 3600 + om * 60 + os);
    }
    if (!r.done()) return std::nullopt;
  }
  const TimePoint wall =
      time_point_cast<microseconds>(sys_days(ymd)) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(us);
  return DateTime{wall, offset};
}

std::optional<TimePoint> parse_iso8601(std::string_view text) {
  auto parsed = parse_datetime(text);
  if (!parsed) return std::nullopt;
  return parsed->utc();
}

}  // namespace trevik::common
