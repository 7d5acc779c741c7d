/*
 * Serialises a tree of JSON values by appending to one output string that is passed down through
 * the recursion. Object keys and string values share one escaping routine, and doubles are laid
 * out from their shortest round-trip digits. The style travels unchanged to every level and
 * decides only the separators and whether characters from U+007F up are escaped. No state outlives
 * a call.
 */
#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"

namespace trevik::common {
namespace {

void append_u_escape(std::string& out, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xFFFFu);
  out += buf;
}

// Returns false with nothing appended when the character has no two-character escape, so the
// caller must still write it.
bool short_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case U'"': out += "\\\""; return true;
    case U'\\': out += "\\\\"; return true;
    case U'\b': out += "\\b"; return true;
    case U'\f': out += "\\f"; return true;
    case U'\n': out += "\\n"; return true;
    case U'\r': out += "\\r"; return true;
    case U'\t': out += "\\t"; return true;
    default: return false;
  }
}

}  // namespace

std::string python_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double. The scientific form always has an exponent to parse, even for zero ("0e+00").
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]xx"
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t epos = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  const int ndigits = static_cast<int>(digits.size());
  std::string body;
  // The digits are laid out by exponent: 1e16 stays "1e+16", 0.00012 (digits 12, exponent -4)
  // becomes "0." + "000" + "12", 100 (digit 1, exponent 2) gets two zeros and ".0", and 1234.5
  // (digits 12345, exponent 3) is split after the fourth digit.
  if (exponent < -4 || exponent >= 16) {
    body = digits.substr(0, 1);
    if (ndigits > 1) body += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    body += ebuf;
  } else if (exponent < 0) {
    body = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (exponent + 1 >= ndigits) {
    body = digits + std::string(static_cast<std::size_t>(exponent + 1 - ndigits), '0') + ".0";
  } else {
    body = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
  }
  return sign + body;
}

namespace {

void write_string(std::string& out, std::string_view text, JsonStyle style) {
  out.push_back('"');
  // Bytes that are not UTF-8 are written as the lone surrogates U+DC80..U+DCFF
  // (how such bytes appear after a surrogate-escape decode).
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [cp, length, valid] = code_point_at(text, pos);
    const std::string_view piece = text.substr(pos, length);
    pos += length;
    if (!valid) {
      append_u_escape(out, 0xDC00u + static_cast<unsigned>(cp));
      continue;
    }
    if (short_escape(out, cp)) continue;
    if (cp < 0x20) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else if (style == JsonStyle::Compact || cp < 0x7F) {
      out.append(piece);
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800u + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00u + static_cast<unsigned>(v & 0x3FF));
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const JsonValue& value, JsonStyle style) {
  const char* item_sep = style == JsonStyle::Python ? ", " : ",";
  const char* key_sep = style == JsonStyle::Python ? ": " : ":";
  const auto& v = value.variant();
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const double* d = std::get_if<double>(&v)) {
    out += python_float(*d);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    write_string(out, *s, style);
  } else if (const JsonArray* a = std::get_if<JsonArray>(&v)) {
    out.push_back('[');
    for (std::size_t k = 0; k < a->size(); ++k) {
      if (k) out += item_sep;
      write_value(out, (*a)[k], style);
    }
    out.push_back(']');
  } else if (const JsonObject* o = std::get_if<JsonObject>(&v)) {
    out.push_back('{');
    // Pairs are written as stored, so a key present twice appears twice. An empty object gives
    // "{}" in either style.
    for (std::size_t k = 0; k < o->size(); ++k) {
      if (k) out += item_sep;
      write_string(out, (*o)[k].first, style);
      out += key_sep;
      write_value(out, (*o)[k].second, style);
    }
    out.push_back('}');
  }
}

}  // namespace

std::string write_json(const JsonValue& value, JsonStyle style) {
  std::string out;
  write_value(out, value, style);
  return out;
}

std::string json_string(std::string_view text, JsonStyle style) {
  std::string out;
  write_string(out, text, style);
  return out;
}

}  // namespace trevik::common
