// JSON written with exact formatting. Two styles:
//  - JsonStyle::Python (json.dumps defaults): ", " and ": " separators,
//    ensure_ascii (non-ASCII as \uXXXX, surrogate pairs above U+FFFF).
//  - JsonStyle::Compact: "," and ":" with no blanks, non-ASCII written as itself,
//    only " \ \b \f \n \r \t escaped and other control characters as \u00xx.
// Key order is the insertion order of the object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trevik::common {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

class JsonValue {
 public:
  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(long i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}
  template <class T>
  JsonValue(const std::optional<T>& o) : JsonValue() {
    if (o) *this = JsonValue(*o);
  }

  using Variant =
      std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, JsonArray, JsonObject>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

enum class JsonStyle { Python, Compact };

std::string write_json(const JsonValue& value, JsonStyle style = JsonStyle::Python);
// Python's float repr (shortest round-trip digits, ".0" after a whole number,
// exponent form below 1e-4 and from 1e16), with json's spellings of the
// non-finite values ("NaN", "Infinity", "-Infinity").
std::string python_float(double d);
// A JSON string literal (with quotes) in the given style.
std::string json_string(std::string_view text, JsonStyle style = JsonStyle::Python);

}  // namespace trevik::common
