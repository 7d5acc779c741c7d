/*
 * Pins down the exact text and values that the JSON writer, the time functions and the digest
 * functions give, mostly as tables of input and expected output. JSON is checked in two styles,
 * the default one spaced and escaped as Python's json.dumps does it. Times go from text to an
 * instant and back, with the UTC offset kept beside the instant. Digests and object ids are
 * compared with fixed known values, random ids only by their form and by being distinct. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/json_writer.hpp"
#include "common/time.hpp"

namespace trevik::common {
namespace {

TEST(JsonWriter, PythonStyleMatchesJsonDumps) {
  const JsonValue value = JsonObject{
      {"a", JsonArray{1, 2.5, nullptr, true, false}},
      {"b", JsonObject{}},
      {"c", JsonArray{}},
      {"d", "x"},
  };
  EXPECT_EQ(write_json(value), "{\"a\": [1, 2.5, null, true, false], \"b\": {}, \"c\": [], \"d\": \"x\"}");
  EXPECT_EQ(write_json(value, JsonStyle::Compact),
            "{\"a\":[1,2.5,null,true,false],\"b\":{},\"c\":[],\"d\":\"x\"}");
  // Insertion order is kept, not sorted.
  EXPECT_EQ(write_json(JsonObject{{"z", 1}, {"a", 2}}), "{\"z\": 1, \"a\": 2}");
  // An optional is written as its content, or as null when it holds none.
  EXPECT_EQ(write_json(JsonValue(std::optional<int>())), "null");
  EXPECT_EQ(write_json(JsonValue(std::optional<std::string>("v"))), "\"v\"");
  // The smallest 64-bit integer has to be computed: 9223372036854775808 without its sign does not
  // fit a long long.
  EXPECT_EQ(write_json(JsonValue(-9223372036854775807LL - 1)), "-9223372036854775808");
}

TEST(JsonWriter, StringEscapesPerStyle) {
  const std::string text = "q\"b\\ \b\f\n\r\t \x01\x1f\x7f \u00e9\u2028 \U0001F600";
  // The default style gives pure ASCII, DEL included. A character above U+FFFF becomes a surrogate
  // pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give d83d and lower ten de00.
  EXPECT_EQ(json_string(text),
            "\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\\u007f \\u00e9\\u2028 \\ud83d\\ude00\"");
  // Compact escapes only the quote, the backslash and the controls below 0x20; DEL and everything
  // beyond ASCII stay as raw UTF-8.
  EXPECT_EQ(json_string(text, JsonStyle::Compact),
            "\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \u00e9\u2028 \U0001F600\"");
  // The explicit length keeps the NUL, which would otherwise end the literal and leave an empty
  // string.
  EXPECT_EQ(json_string(std::string("\0", 1)), "\"\\u0000\"");
  // Undecodable bytes become the lone surrogates of a surrogate-escape decode.
  EXPECT_EQ(json_string("a\xff"), "\"a\\udcff\"");
  // A truncated sequence is undecodable byte by byte.
  EXPECT_EQ(json_string("\xf0\x9f\x98"
                        "A",
                        JsonStyle::Compact),
            "\"\\udcf0\\udc9f\\udc98A\"");
}

TEST(JsonWriter, FloatsAsPythonRepr) {
  struct FloatCase {
    double value;
    const char* text;
  };
  // The text is the shortest that reads back as the same double. Plain notation holds from 0.0001
  // up to below 1e16, exponents are used outside it. Doubles near 1.2e17 lie 16 apart, so
  // 1.2345678901234567e+17 is stored as 123456789012345664 and its nearest 17-digit text ends in
  // 66.
  const std::vector<FloatCase> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789.123, "123456789.123"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e22, "1e+22"},
      {-0.0, "-0.0"},
      {3.141592653589793, "3.141592653589793"},
      {1.2345678901234567e+17, "1.2345678901234566e+17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.text);
}

TEST(Time, FormatsUtcWithMicrosecondsOnlyWhenNonZero) {
  const TimePoint t{std::chrono::microseconds(1797224767000000LL)};
  EXPECT_EQ(format_iso8601(t), "2026-12-14T05:06:07+00:00");
  EXPECT_EQ(format_iso8601(t + std::chrono::microseconds(123)), "2026-12-14T05:06:07.000123+00:00");
  EXPECT_EQ(format_iso8601(TimePoint{}), "1970-01-01T00:00:00+00:00");
  EXPECT_DOUBLE_EQ(to_epoch_seconds(t + std::chrono::microseconds(500000)), 1797224767.5);
  const auto now = now_utc();
  // The round trip is exact only if now_utc() carries nothing finer than the microseconds the text
  // can hold.
  EXPECT_EQ(parse_iso8601(format_iso8601(now)), now);
}

TEST(Time, ParsesIsoVariants) {
  struct ParseCase {
    const char* text;
    long long utc_micros;
    // Seconds east of UTC. A text without an offset gives nullopt, not 0: its clock time counts as
    // UTC, but it is written back without an offset.
    std::optional<int> offset;
    const char* written;
  };
  // The offset is subtracted to reach UTC: 05:06:07.5+02:30 is 1797224767.5 - 9000 = 1797215767.5
  // seconds.
  const std::vector<ParseCase> cases = {
      {"2026-12-14T05:06:07+00:00", 1797224767000000, 0, "2026-12-14T05:06:07+00:00"},
      {"2026-12-14T05:06:07.000123+00:00", 1797224767000123, 0, "2026-12-14T05:06:07.000123+00:00"},
      {"2026-12-14T05:06:07Z", 1797224767000000, 0, "2026-12-14T05:06:07+00:00"},
      {"2026-12-14T05:06:07.5+02:30", 1797215767500000, 9000, "2026-12-14T05:06:07.500000+02:30"},
      {"2026-12-14T05:06:07-05:00", 1797242767000000, -18000, "2026-12-14T05:06:07-05:00"},
      {"2026-12-14 05:06", 1797224760000000, std::nullopt, "2026-12-14T05:06:00"},
      {"2026-12-14", 1797206400000000, std::nullopt, "2026-12-14T00:00:00"},
      {"20261214T050607", 1797224767000000, std::nullopt, "2026-12-14T05:06:07"},
      {"2024-02-29T23:59:59.999999", 1709251199999999, std::nullopt, "2024-02-29T23:59:59.999999"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_datetime(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->utc().time_since_epoch().count(), c.utc_micros) << c.text;
    EXPECT_EQ(parsed->offset_seconds, c.offset) << c.text;
    EXPECT_EQ(format_datetime(*parsed), c.written) << c.text;
    EXPECT_EQ(parse_iso8601(c.text)->time_since_epoch().count(), c.utc_micros) << c.text;
  }
  // Refused are dates that do not exist (2026 is no leap year, unlike 2024 above), hour 24,
  // half-written offsets or fractions, mixed separators and trailing text.
  for (const char* bad : {"2026-13-01", "2026-02-29", "2026-12-14T24:00:00", "x", "", "2026-12-14T05:06:07+0",
                          "2026-12-14T05:06:07.", "2026-1214", "2026-12-14T05:06:07 trailing"}) {
    EXPECT_FALSE(parse_datetime(bad)) << bad;
    EXPECT_FALSE(parse_iso8601(bad)) << bad;
  }
}

TEST(Digest, Sha256KnownValuesAndIncremental) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  // An empty update must leave the running state as it was.
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.hex_digest(), sha256_hex("abc"));
  const std::string binary("\0\xff\x01", 3);
  // A hash that stopped at the first NUL would give both inputs the same digest.
  EXPECT_NE(sha256_hex(binary), sha256_hex(std::string("\0", 1)));
}

// The ids `git hash-object` gives, in a SHA-1 and a SHA-256 repository.
TEST(Digest, GitObjectIdsAreGitsOwn) {
  const struct {
    std::string content, sha1, sha256;
  } cases[] = {
      {"", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391",
       "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813"},
      {"hello\n", "ce013625030ba8dba906f756967f9e9ca394464a",
       "2cf8d83d9ee29543b34a87727421fdecb7e3f3a183d337639025de576db9ebb4"},
      {std::string("a\0b", 3), "20b5be91886d0b6f26dc98a225c0dac05fe2c86e",
       "156f8d6ce2159c6f8d083e1e0386671ea6672a4af651e5998b11d02697a40647"},
  };
  for (const auto& c : cases) {
    // Git hashes a header of type, size and a NUL before the content, "blob 6" for "hello\n", so
    // these differ from plain digests of the content.
    EXPECT_EQ(git_object_id("blob", c.content), c.sha1);
    // 64 is the length of the id in hex digits and selects SHA-256; without it the id is SHA-1
    // with 40.
    EXPECT_EQ(git_object_id("blob", c.content, 64), c.sha256);
  }
  // The empty tree.
  EXPECT_EQ(git_object_id("tree", ""), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(Digest, Uuid4HexIsRandomVersion4) {
  // One at a time and many from one read: each a distinct version-4 UUID.
  std::vector<std::string> made = uuid4_hexes(50);
  ASSERT_EQ(made.size(), 50u);
  for (int i = 0; i < 50; ++i) made.push_back(uuid4_hex());
  EXPECT_TRUE(uuid4_hexes(0).empty());
  std::set<std::string> seen;
  for (const std::string& u : made) {
    // Stops the test on a wrong length, since the checks below index into the string.
    ASSERT_EQ(u.size(), 32u);
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef"), std::string::npos) << u;
    EXPECT_EQ(u[12], '4') << u;
    // The variant's top two bits are 10, which leaves 8, 9, a or b as the digit.
    EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so 100 entries mean that no id repeats within or between the two
  // ways of making them.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace trevik::common
