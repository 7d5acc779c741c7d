/*
 * Handles UTF-8 text held in byte strings: decoding, Python-style quoting, stripping, slicing,
 * splitting and a few scans of source lines and JSON. decode_step is the one decoder, and the rest
 * reach it by two routes that treat bad input differently. decode_utf8_replace and to_u32 advance
 * by the whole length of an error, so a broken sequence becomes one U+FFFD. code_point_at, and
 * with it for_each_cp, advances one byte per error, so offsets and escapes still account for every
 * input byte. The functions share no mutable state.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <cstdio>
#include <optional>
#include <utility>

#include "common/error.hpp"

namespace trevik::common {
namespace {

// Outcome of decoding one UTF-8 sequence, with the error classes and ranges
// of CPython's UTF-8 decoder so that messages and replacements match it.
enum class StepError { None, EndOfData, InvalidStart, InvalidContinuation };

// On an error cp stays 0 and length tells how far to advance. It is at least 1, so a loop that
// adds it always moves on.
struct Step {
  StepError error = StepError::None;
  char32_t cp = 0;
  std::size_t length = 1;  // bytes consumed, or bytes covered by the error
};

constexpr bool is_continuation(unsigned char c) { return c >= 0x80 && c < 0xC0; }

Step error_step(StepError e, std::size_t length) { return Step{e, 0, length}; }

// The number of ASCII bytes (each its own code point) from `pos` on, read
// eight at a time.
std::size_t ascii_run(std::string_view s, std::size_t pos) {
  // The mask tests the top bit of eight bytes at once, which works in either byte order. memcpy is
  // used because the text need not be aligned for a 64-bit read. A word with a high bit ends the
  // fast loop, and the byte loop then finds the exact stop, as it does for a tail shorter than
  // eight bytes.
  const std::size_t start = pos;
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  for (; pos + 8 <= s.size(); pos += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + pos, sizeof word);
    if ((word & HIGH_BITS) != 0) break;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos - start;
}

// Needs pos < s.size(), since the lead byte is read unconditionally. Each later byte is read only
// after a check that it exists, so a sequence cut off by the end gives EndOfData, while a wrong
// byte gives InvalidContinuation covering just the bytes accepted before it. E2 82 41 is an error
// of length 2, which leaves the 41 to be decoded as "A".
Step decode_step(std::string_view s, std::size_t pos) {
  const std::size_t remaining = s.size() - pos;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char b = at(0);
  if (b < 0x80) return Step{StepError::None, b, 1};
  // 80..BF are continuation bytes with no lead before them; C0 and C1 could only begin overlong
  // forms of ASCII.
  if (b < 0xC2) return error_step(StepError::InvalidStart, 1);
  if (b < 0xE0) {
    if (remaining < 2) return error_step(StepError::EndOfData, remaining);
    if (!is_continuation(at(1))) return error_step(StepError::InvalidContinuation, 1);
    return Step{StepError::None, static_cast<char32_t>(((b & 0x1F) << 6) | (at(1) & 0x3F)), 2};
  }
  if (b < 0xF0) {
    // Second byte: E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    const auto bad_second = [&](unsigned char c2) {
      return !is_continuation(c2) || (c2 < 0xA0 ? b == 0xE0 : b == 0xED);
    };
    if (remaining < 2) return error_step(StepError::EndOfData, remaining);
    // The length is 1 although two bytes were looked at: the second may itself start a valid
    // sequence. ED A0 80, an encoded surrogate, thus gives three errors of one byte each.
    if (bad_second(at(1))) return error_step(StepError::InvalidContinuation, 1);
    if (remaining < 3) return error_step(StepError::EndOfData, remaining);
    if (!is_continuation(at(2))) return error_step(StepError::InvalidContinuation, 2);
    return Step{StepError::None,
                static_cast<char32_t>(((b & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
  }
  if (b < 0xF5) {
    // Second byte: F0 needs 90..BF (no overlong forms), F4 needs 80..8F (<= U+10FFFF).
    const auto bad_second = [&](unsigned char c2) {
      return !is_continuation(c2) || (c2 < 0x90 ? b == 0xF0 : b == 0xF4);
    };
    if (remaining < 2) return error_step(StepError::EndOfData, remaining);
    if (bad_second(at(1))) return error_step(StepError::InvalidContinuation, 1);
    if (remaining < 3) return error_step(StepError::EndOfData, remaining);
    if (!is_continuation(at(2))) return error_step(StepError::InvalidContinuation, 2);
    if (remaining < 4) return error_step(StepError::EndOfData, remaining);
    if (!is_continuation(at(3))) return error_step(StepError::InvalidContinuation, 3);
    return Step{StepError::None,
                static_cast<char32_t>(((b & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                      (at(3) & 0x3F)),
                4};
  }
  // F5 and above would encode values beyond U+10FFFF.
  return error_step(StepError::InvalidStart, 1);
}

// Where the first invalid sequence starts and what is wrong with it; none
// for valid UTF-8.
std::optional<std::pair<std::size_t, Step>> first_error(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_run(bytes, pos);
    // The ASCII run may have reached the end, where decode_step has no byte to read.
    if (pos == bytes.size()) break;
    const Step st = decode_step(bytes, pos);
    if (st.error != StepError::None) return std::make_pair(pos, st);
    pos += st.length;
  }
  return std::nullopt;
}

const char* reason_of(StepError e) {
  switch (e) {
    case StepError::EndOfData: return "unexpected end of data";
    case StepError::InvalidStart: return "invalid start byte";
    default: return "invalid continuation byte";
  }
}

// digits is a minimum width, padded with zeros: ('x', 0x1B, 2) gives "\x1b". The longest form used
// here, "\U" with eight digits, takes 11 bytes with its terminator, so the buffer holds it.
std::string hex_escape(char prefix, unsigned long value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*lx", prefix, digits, value);
  return buf;
}

bool is_printable(char32_t cp) {
  // The plain space belongs to the space separators refused below, so it has to be let through
  // first.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// Double quotes are chosen only where they save escaping: it's is wrapped in double quotes, while
// text holding both kinds gets single quotes and has its single quotes escaped.
char choose_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  return (has_single && !has_double) ? '"' : '\'';
}

// Calls f(cp, begin, length, valid) for each code point; an undecodable byte
// is reported as one code point with `valid` false (cp = the byte).
template <class F>
void for_each_cp(std::string_view text, F f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const CodePoint c = code_point_at(text, pos);
    f(c.cp, pos, c.length, c.valid);
    pos += c.length;
  }
}

// Byte offsets of each code point start, plus text.size() at the end.
std::vector<std::size_t> cp_offsets(std::string_view text) {
  // One entry more than there are code points, so entry i + 1 is the end of code point i even for
  // the last one. Empty text gives just {0}.
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for_each_cp(text, [&](char32_t, std::size_t begin, std::size_t, bool) { offsets.push_back(begin); });
  offsets.push_back(text.size());
  return offsets;
}

// Finds both ends in one forward pass, so UTF-8 never has to be decoded backwards. For "  a b "
// with both sides stripped, begin moves to 2 and last_kept_end ends at 5, which gives "a b"; the
// inner space survives because b comes after it.
template <class Pred>
std::string strip_where(std::string_view text, bool left, bool right, Pred is_stripped) {
  std::size_t begin = 0, end = text.size();
  bool leading = true;
  std::size_t last_kept_end = 0;
  for_each_cp(text, [&](char32_t cp, std::size_t pos, std::size_t len, bool valid) {
    // An invalid byte is never stripped. Its cp is the raw byte, and a stray 0x85 would otherwise
    // pass for the white space U+0085.
    const bool stripped = valid && is_stripped(cp);
    if (leading && left && stripped) {
      begin = pos + len;
      return;
    }
    leading = false;
    if (!stripped) last_kept_end = pos + len;
  });
  // When everything was stripped from the left, last_kept_end is still 0 while begin has reached
  // the end; the max keeps the length below from wrapping around.
  if (right) end = std::max(begin, last_kept_end);
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

// Needs pos < text.size(). For an invalid byte cp holds the byte itself, not U+FFFD, so callers
// must look at valid before treating it as a character.
CodePoint code_point_at(std::string_view text, std::size_t pos) {
  // The bytes an error covers after its first one are continuation bytes, so
  // going on one byte at a time reports each of them as invalid too.
  const Step st = decode_step(text, pos);
  if (st.error == StepError::None) return CodePoint{st.cp, st.length, true};
  return CodePoint{static_cast<unsigned char>(text[pos]), 1, false};
}

// Only the quote character chosen for the whole text is escaped; the other kind stands as it is.
// Printable text beyond ASCII is copied through unchanged, so the result is UTF-8 rather than pure
// ASCII.
std::string repr(std::string_view text) {
  const char quote = choose_quote(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for_each_cp(text, [&](char32_t cp, std::size_t pos, std::size_t len, bool valid) {
    if (!valid) {
      // cp is the raw byte here, so a stray 0xE9 prints as \xe9. That is also how a valid but
      // unprintable code point up to U+00FF prints, for example U+00A0 as \xa0.
      out += hex_escape('x', cp, 2);
      return;
    }
    if (cp == U'\\' || cp == static_cast<char32_t>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += hex_escape('x', cp, 2);
    } else if (cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (!is_printable(cp)) {
      if (cp <= 0xFF)
        out += hex_escape('x', cp, 2);
      else if (cp <= 0xFFFF)
        out += hex_escape('u', cp, 4);
      else
        out += hex_escape('U', cp, 8);
    } else {
      out.append(text.substr(pos, len));
    }
  });
  out.push_back(quote);
  return out;
}

// Unlike repr, this never decodes: each byte from 0x7F up is escaped by itself, so "é" gives
// b'\xc3\xa9' and the output is pure ASCII.
std::string repr_bytes(std::string_view bytes) {
  const char quote = choose_quote(bytes);
  std::string out = "b";
  out.push_back(quote);
  for (unsigned char c : bytes) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      out += hex_escape('x', c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
}

std::string repr_tuple(const std::vector<long long>& values) {
  std::string out = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  // A single value needs the trailing comma to read as a tuple: {5} gives "(5,)", and no values
  // give "()".
  if (values.size() == 1) out += ",";
  out += ")";
  return out;
}

// The views point into text, so the caller keeps those bytes alive while using them. A boundary at
// the very end adds no empty last line: "a\r\n\nb\n" gives "a", "" and "b", and empty text gives
// no lines.
std::vector<std::string_view> splitline_views(std::string_view text, bool keepends) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  const auto u = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    std::size_t boundary = 0;  // length of the line boundary at i
    const unsigned char c = u(i);
    if (c == '\r') {
      // CR LF is taken as one boundary; counting them separately would add an empty line after
      // each such ending.
      boundary = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      // Besides LF these are vertical tab, form feed and the separators 1C..1E. The two branches
      // below match the UTF-8 bytes of U+0085 and of U+2028 and U+2029, checking that the later
      // bytes exist before reading them.
      boundary = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && u(i + 1) == 0x85) {
      boundary = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && u(i + 1) == 0x80 &&
               (u(i + 2) == 0xA8 || u(i + 2) == 0xA9)) {
      boundary = 3;
    }
    if (boundary == 0) {
      ++i;
      continue;
    }
    const std::size_t end = keepends ? i + boundary : i;
    lines.push_back(text.substr(start, end - start));
    i += boundary;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Copies each line, so the result may outlive text.
std::vector<std::string> splitlines(std::string_view text, bool keepends) {
  const std::vector<std::string_view> views = splitline_views(text, keepends);
  return std::vector<std::string>(views.begin(), views.end());
}

bool is_space(char32_t cp) {
  // str.isspace: general category Zs, or bidirectional class WS, B or S.
  const auto c = static_cast<UChar32>(cp);
  // Neither test is enough alone: the no-break space U+00A0 is a space separator without a
  // white-space direction, while tab and newline are control characters recognised only by their
  // direction.
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  switch (u_charDirection(c)) {
    case U_WHITE_SPACE_NEUTRAL:
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR: return true;
    default: return false;
  }
}

std::string strip(std::string_view text) { return strip_where(text, true, true, is_space); }
std::string lstrip(std::string_view text) { return strip_where(text, true, false, is_space); }
std::string rstrip(std::string_view text) { return strip_where(text, false, true, is_space); }

// chars is a set, not a prefix or suffix. It is decoded first so that a multi-byte character
// matches as a whole and never by one of its bytes.
std::string strip_chars(std::string_view text, std::string_view chars) {
  const std::u32string set = to_u32(chars);
  return strip_where(text, true, true, [&](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}

// Accepts surrounding white space, one optional sign and ASCII digits, so " +7 " and "007" both
// give 7. "", "-", "- 5" and "1_000" give nothing, and so does a value outside the int64 range
// instead of being cut to fit.
std::optional<std::int64_t> parse_int(std::string_view text) {
  const std::string trimmed = strip(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The magnitude is read unsigned so that the smallest value parses too.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Reached with digits only, so a failure here means that the number does not fit in 64 unsigned
  // bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted only after a "-". That
  // magnitude is then returned as min() directly, because negating it as a signed value would
  // overflow.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

bool is_all_space(std::string_view text) {
  // Empty text counts as not all space, as with Python's isspace.
  if (text.empty()) return false;
  bool all = true;
  for_each_cp(text, [&](char32_t cp, std::size_t, std::size_t, bool valid) {
    if (!valid || !is_space(cp)) all = false;
  });
  return all;
}

// The result may differ in length from the input: "İ" takes two bytes and its lower-case form
// three. Byte offsets into one must not be used in the other.
std::string lower(std::string_view text) {
  // ASCII text (most identifiers) maps byte by byte, as the full mapping does.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // ICU turns ill-formed sequences into U+FFFD here, so invalid bytes do not come back unchanged,
  // whatever their case.
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every machine; under a Turkish default locale "I"
  // would become a dotless "ı".
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Returns valid input unchanged and otherwise throws at the first error. Positions are zero-based
// byte offsets with both ends included: "ab" followed by E2 82 reports position 2-3, unexpected
// end of data.
std::string decode_utf8_strict(std::string_view bytes) {
  const auto failure = first_error(bytes);
  if (!failure) return std::string(bytes);
  const auto& [pos, st] = *failure;
  char buf[160];
  if (st.length == 1) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned char>(bytes[pos]), pos, reason_of(st.error));
  } else {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", pos,
                  pos + st.length - 1, reason_of(st.error));
  }
  throw UnicodeDecodeError(buf);
}

bool is_valid_utf8(std::string_view bytes) { return !first_error(bytes); }

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  // Only a starting size: a one-byte error grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Step st = decode_step(bytes, pos);
    if (st.error == StepError::None)
      out.append(bytes.substr(pos, st.length));
    else
      out += "\xEF\xBF\xBD";
    pos += st.length;
  }
  return out;
}

// After this a replaced error can no longer be told from a U+FFFD that was in the text.
std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    Step st = decode_step(text, pos);
    out.push_back(st.error == StepError::None ? st.cp : U'\uFFFD');
    pos += st.length;
  }
  return out;
}

// The lead byte's high bits give the sequence length and each later byte carries six bits. For
// U+00E9 the lead is C0 | 3 = C3 and the second byte 80 | 29 = A9 (hex).
std::string encode_utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string from_u32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) out += encode_utf8(cp);
  return out;
}

// Must agree with cp_offsets, which defines the positions slice_code_points uses. "aé" counts 2,
// and a cut-off E2 82 also counts 2, one for each byte.
std::size_t count_code_points(std::string_view text) {
  // As for_each_cp steps: an invalid byte counts as one code point.
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t ascii = ascii_run(text, pos);
    n += ascii;
    pos += ascii;
    if (pos == text.size()) break;
    pos += code_point_at(text, pos).length;
    ++n;
  }
  return n;
}

// Indices work as in a Python slice: a negative one counts from the end, and one out of range is
// clamped instead of failing. For "héllo" the offsets are 0, 1, 3, 4, 5, 6, so (1, -1) becomes (1,
// 4) and takes bytes 1 to 5, "éll".
std::string slice_code_points(std::string_view text, long long start, long long end) {
  const std::vector<std::size_t> offsets = cp_offsets(text);
  const long long n = static_cast<long long>(offsets.size()) - 1;
  const auto clamp = [n](long long i) {
    if (i < 0) i += n;
    return std::clamp(i, 0LL, n);
  };
  start = clamp(start);
  end = clamp(end);
  // Also keeps the unsigned subtraction below from wrapping when start lies after end.
  if (end <= start) return "";
  return std::string(text.substr(offsets[start], offsets[end] - offsets[start]));
}

// Edits the string in place and removes one mark at most; false means that the bytes were left
// untouched.
bool remove_utf8_bom(std::string& bytes) {
  if (!starts_with(bytes, UTF8_BOM)) return false;
  bytes.erase(0, UTF8_BOM.size());
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Decides from the first thing after the name: " *p" and " buf;" count as a use, while "{", ";" or
// nothing at all do not.
bool tagged_type_use(std::string_view after_name) {
  const std::size_t at = after_name.find_first_not_of(" \t");
  if (at == std::string_view::npos) return false;
  const char next = after_name[at];
  if (next == '*' || next == '&' || next == ')' || next == ',' || next == '=' || next == '[') return true;
  auto word_char = [](char c) {
    // Bytes from 0x80 up count as word characters, so an identifier beyond ASCII is read whole.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  if (!word_char(next)) return false;
  std::size_t end = at;
  while (end < after_name.size() && word_char(after_name[end])) ++end;
  const std::string_view word = after_name.substr(at, end - at);
  // These words continue a declaration's header, so they are not the name of a variable being
  // declared.
  return word != "implements" && word != "extends" && word != "where";
}

// Replays the line from its start and tells whether position begin lies inside a quote or comment.
// No state comes in from earlier lines, so a block comment opened above is not known here. A quote
// that opens exactly at begin has not been scanned yet and does not count.
bool quoted_or_commented(std::string_view line, std::size_t begin, LineSyntax syntax) {
  char quote = 0;
  bool block = false;
  for (std::size_t i = 0; i < begin && i < line.size(); ++i) {
    const char c = line[i];
    if (block) {
      if (c == '*' && i + 1 < begin && line[i + 1] == '/') {
        block = false;
        ++i;
      }
    } else if (quote != 0) {
      if (c == '\\') {
        // Skips the escaped character, so the \" in "a\"b" does not close the quote.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '`' || (c == '\'' && syntax.apostrophe_quotes)) {
      quote = c;
    } else if (syntax.c_comments && c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      // Nothing on the line can end this comment, so every later position is inside it.
      return true;
    } else if (syntax.c_comments && c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
      block = true;
      ++i;
    } else if (syntax.hash_comments && c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == '\r')) {
      // A "#" counts only at the line's start or after a blank, so the one in "a#b" is ordinary
      // text.
      return true;
    }
  }
  return quote != 0 || block;
}

// Needs at least one capital besides digits and underscores: "MAX_2" passes, while "_1", "Max" and
// an empty word do not.
bool macro_shaped(std::string_view word) {
  bool capital = false;
  for (const char c : word) {
    if (c >= 'A' && c <= 'Z') {
      capital = true;
    } else if (!((c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return capital;
}

bool opens_class_body(std::string_view after_name) {
  const std::size_t at = after_name.find_first_not_of(" \t");
  // Nothing after the name counts as opening a body, which covers a brace placed on the next line.
  if (at == std::string_view::npos) return true;
  const std::string_view rest = after_name.substr(at);
  if (rest.front() == '{') return true;
  // A single ":" starts a list of bases, while "::" means that the name only qualifies another
  // one.
  if (rest.front() == ':') return rest.size() < 2 || rest[1] != ':';
  if (!rest.starts_with("final")) return false;
  if (rest.size() == 5) return true;
  const char c = rest[5];
  // "final" has to be a whole word, so "finalize" does not match.
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80);
}

// Always returns at least one part, which is_test_path relies on when it calls back() and front().
// Empty parts are kept: "a//b" on "/" gives "a", "", "b". A negative maxsplit means no limit; with
// 1, "a,b,c" on "," gives "a" and "b,c".
std::vector<std::string> split(std::string_view text, std::string_view sep, int maxsplit) {
  // An empty separator would be found at start again and again, and the loop would never advance.
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  int splits = 0;
  while (maxsplit < 0 || splits < maxsplit) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
    ++splits;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

// Counts open brackets without parsing and stops at the first one too deep: with max_depth 2,
// "[[1]]" passes and "[[[1]]]" fails at its third "[".
bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Brackets inside strings do not nest, and skipping the character after a backslash keeps an
    // escaped quote from ending the string early.
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace trevik::common
