/*
 * Pins the text helpers to Python's behaviour in representation, line splitting, stripping,
 * lower-casing, UTF-8 decoding, and splitting and joining. Most tests walk a table of inputs and
 * expected results, and many print the failing input through repr, so a fault in repr also garbles
 * the messages of other tests. Strings hold UTF-8 bytes, some deliberately malformed. Literals are
 * broken into adjacent pieces where a hex escape would otherwise swallow the letter after it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"

namespace trevik::common {
namespace {

// Shared by the tests of functions that map one string to another. The fields are std::string
// rather than const char* so that an input can contain NUL bytes.
struct Case {
  std::string input;
  std::string expected;
};

TEST(Repr, QuotingAndEscapesFollowPythonRules) {
  const std::vector<Case> cases = {
      {"foo", "'foo'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'"},
      {std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"\u0085\u00a0\u00ad", "'\\x85\\xa0\\xad'"},                     // Cc, Zs, Cf below U+0100
      {"caf\u00e9 \u4e2d", "'caf\u00e9 \u4e2d'"},                      // printable non-ASCII unchanged
      {"\u2028\u2029\u3000\u200b", "'\\u2028\\u2029\\u3000\\u200b'"},  // Zl, Zp, Zs, Cf
      {"\ue000", "'\\ue000'"},                                         // private use
      {"\u0378", "'\\u0378'"},                                         // unassigned
      {"\ufeff", "'\\ufeff'"},
      {"\U0001F600\U0001D11E", "'\U0001F600\U0001D11E'"},
      {"\U000E0001", "'\\U000e0001'"},
      {"\U0010FFFF", "'\\U0010ffff'"},
      {" ", "' '"},
      {"", "''"},
      {"a\xff"
       "b",
       "'a\\xffb'"},  // undecodable byte
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.input), c.expected) << c.expected;
}

TEST(Repr, BytesAndTuples) {
  // The nine bytes are counted explicitly because the first is NUL. Unlike repr, repr_bytes
  // escapes every byte above 0x7e, having no notion of printable non-ASCII text.
  EXPECT_EQ(repr_bytes(std::string("\x00"
                                   "a'b\"\\\x7f\xff\t",
                                   9)),
            "b'\\x00a\\'b\"\\\\\\x7f\\xff\\t'");
  EXPECT_EQ(repr_bytes("it's"), "b\"it's\"");
  EXPECT_EQ(repr_bytes(""), "b''");
  EXPECT_EQ(repr_tuple({}), "()");
  // A single element needs the trailing comma, without which Python would read a parenthesised
  // number.
  EXPECT_EQ(repr_tuple({7}), "(7,)");
  EXPECT_EQ(repr_tuple({5, -1, 9}), "(5, -1, 9)");
}

TEST(Splitlines, BoundariesMatchPython) {
  struct LineCase {
    std::string text;
    // lines is the result without terminators, kept the result with them.
    std::vector<std::string> lines, kept;
  };
  // "\r\n" is one boundary, not two. A terminator at the end opens no further line, so "x\n" gives
  // one line and "\n" one empty line, while empty text gives none. U+2027 and U+2028 differ only
  // in their last byte, A7 against A8, so a check of the first two bytes alone would split
  // wrongly.
  const std::vector<LineCase> cases = {
      {"a\nb", {"a", "b"}, {"a\n", "b"}},
      {"a\r\nb\rc", {"a", "b", "c"}, {"a\r\n", "b\r", "c"}},
      {"x\n", {"x"}, {"x\n"}},
      {"\n", {""}, {"\n"}},
      {"", {}, {}},
      {"a\x0b"
       "b\x0c"
       "c\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"},
       {"a\x0b", "b\x0c", "c\x1c", "d\x1d", "e\x1e", "f"}},
      {"a\u0085"
       "b\u2028"
       "c\u2029"
       "d",
       {"a", "b", "c", "d"},
       {"a\u0085", "b\u2028", "c\u2029", "d"}},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"},
       {"a\x1f"
        "b"}},  // U+001F is not a line boundary
      {"\n\nx", {"", "", "x"}, {"\n", "\n", "x"}},
      {"a\r", {"a"}, {"a\r"}},
      {"\r\n\r\n", {"", ""}, {"\r\n", "\r\n"}},
      {"\u00e9\u2027\u00e9", {"\u00e9\u2027\u00e9"}, {"\u00e9\u2027\u00e9"}},  // neighbour of U+2028
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitlines(c.text), c.lines) << repr(c.text);
    // With terminators kept, the pieces joined together give the input back.
    EXPECT_EQ(splitlines(c.text, true), c.kept) << repr(c.text);
  }
}

TEST(Strip, UnicodeWhiteSpaceAtBothEnds) {
  struct StripCase {
    std::string text, both, left, right;
  };
  // U+001F is stripped here although it does not end a line in splitlines. White space inside the
  // text stays, and text of nothing but white space becomes empty from either side.
  const std::vector<StripCase> cases = {
      {"\u00a0 x\u3000", "x", "x\u3000", "\u00a0 x"},
      {"\ufeffx ", "\ufeffx", "\ufeffx ", "\ufeffx"},  // a BOM is not white space
      {"\x1c\x1f"
       "a\x1e",
       "a", "a\x1e",
       "\x1c\x1f"
       "a"},
      {" \t\n", "", "", ""},
      {"a b", "a b", "a b", "a b"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.text), c.both) << repr(c.text);
    EXPECT_EQ(lstrip(c.text), c.left) << repr(c.text);
    EXPECT_EQ(rstrip(c.text), c.right) << repr(c.text);
  }
  // The second argument is a set of characters, not a prefix. Stripping stops at "a" on the left
  // and "b" on the right, so the dot between them stays.
  EXPECT_EQ(strip_chars("-._a.b_-", "-._"), "a.b");
  EXPECT_EQ(strip_chars("\u00e9x\u00e9", "\u00e9"), "x");
  EXPECT_TRUE(is_all_space(" \u2003\n"));
  // Empty text counts as false, as with Python's isspace, so callers that want "blank or empty"
  // must test for both.
  EXPECT_FALSE(is_all_space(""));
  EXPECT_FALSE(is_all_space(" x "));
}

TEST(ParseInt, SignedAsciiDecimalsWithBlanksAround) {
  struct IntCase {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // One past either limit gives no value rather than a wrapped or clamped one. The minimum's
  // magnitude is one larger than the maximum, so building it as a positive number first would
  // overflow. Python's int() would take the Arabic-Indic digit; parse_int accepts ASCII digits
  // only.
  const std::vector<IntCase> cases = {
      {"42", 42},
      {" \t-7\n", -7},
      {"+0012", 12},
      {"\u00a0 5 ", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"\u0661", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.value) << repr(c.text);
}

TEST(IsSpace, ExactlyPythonsWhiteSpaceSet) {
  // Kept in ascending order, because the scan below finds code points in that order and vectors
  // compare element by element.
  const std::vector<char32_t> expected = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,
                                          0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                                          0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                          0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  std::vector<char32_t> found;
  for (char32_t cp = 0; cp < 0x110000; ++cp)
    if (is_space(cp)) found.push_back(cp);
  EXPECT_EQ(found, expected);
}

TEST(Lower, FullUnicodeLowerCasing) {
  // Lower-casing needs context and can change the length. A capital sigma becomes U+03C2 when a
  // letter precedes it and none follows, even before a full stop, but U+03C3 at the start of a
  // word. U+1E9E becomes the single sharp s, not "ss".
  const std::vector<Case> cases = {
      {"ABC-def_1", "abc-def_1"},
      {"\u00c0\u00c9", "\u00e0\u00e9"},
      {"\u0130stanbul", "i\u0307stanbul"},  // one code point becomes two
      {"\u039f\u0394\u039f\u03a3 \u0391\u03a3.", "\u03bf\u03b4\u03bf\u03c2 \u03b1\u03c2."},  // final sigma
      {"\u03a3\u0391", "\u03c3\u03b1"},
      {"\u1e9e", "\u00df"},
      {"\u01c5", "\u01c6"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.input), c.expected) << repr(c.input);
}

TEST(DecodeUtf8, StrictErrorTextsMatchPython) {
  // Positions count bytes: in the last row the two-byte letter fills 2 and 3, so 0xfe is at 4. A
  // range covers the lead byte and the continuation bytes accepted so far: E2 82 then "A" reports
  // 0-1 and leaves "A" out. Some leads narrow the second byte, as ED allows only 80 to 9F; ED A0
  // is thus an invalid continuation at the lead, not a cut sequence.
  const std::vector<Case> cases = {
      {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"\x80", "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
      {"a\xc3", "'utf-8' codec can't decode byte 0xc3 in position 1: unexpected end of data"},
      {"\xe2\x82", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xe2\x82"
       "A",
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xe2(\xa1", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
      {"\xf0\x9f\x98", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
      {"\xf0\x9f\x98"
       "A",
       "'utf-8' codec can't decode bytes in position 0-2: invalid continuation byte"},
      {"\xf0\x9f"
       "A",
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xf0\x80\x80\x80", "'utf-8' codec can't decode byte 0xf0 in position 0: invalid continuation byte"},
      {"\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xed\xa0", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"\xf5\x80", "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte"},
      {"abc\xe0\x80", "'utf-8' codec can't decode byte 0xe0 in position 3: invalid continuation byte"},
      {"\xe0\xa0", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xf0\x90\x80", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
      {"ok\xc3\xa9\xfe", "'utf-8' codec can't decode byte 0xfe in position 4: invalid start byte"},
  };
  for (const auto& c : cases) {
    // The validity check and the strict decoder must agree on every row.
    EXPECT_FALSE(is_valid_utf8(c.input)) << repr(c.input);
    try {
      decode_utf8_strict(c.input);
      ADD_FAILURE() << "no error for " << repr(c.input);
    } catch (const UnicodeDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
      EXPECT_EQ(e.type_name(), "UnicodeDecodeError");
    }
  }
  const std::string valid = "a\u00e9\u4e2d\U0001F600\U0010FFFF\xed\x9f\xbf";  // U+D7FF is fine
  EXPECT_TRUE(is_valid_utf8(valid));
  EXPECT_EQ(decode_utf8_strict(valid), valid);
}

TEST(DecodeUtf8, ReplacementFollowsPythonsErrorRanges) {
  const std::string R = "\ufffd";
  // Each error range gives one replacement, not each byte. E2 82 is one cut sequence and gives
  // one. In F0 80 80 80 the second byte is outside F0's range, so the lead fails alone and each 80
  // then fails as a start byte, giving four.
  const std::vector<Case> cases = {
      {"\xe2\x82", R},
      {"\xe2\x82"
       "A",
       R + "A"},
      {"\xe2(\xa1", R + "(" + R},
      {"\xf0\x80\x80\x80", R + R + R + R},
      {"\xed\xa0\x80", R + R + R},
      {"ok\xc3\xa9\xfe", "ok\u00e9" + R},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_replace(c.input), c.expected) << repr(c.input);
}

// ASCII is read a word at a time: a byte of another kind after, between
// or before runs longer than a word still counts, and fails, at its place.
TEST(CodePoints, AsciiRunsAroundOtherBytes) {
  // Thirteen is more than an eight-byte word and no multiple of one, so both whole words and a
  // leftover tail are read.
  const std::string run(13, 'x');
  struct RunCase {
    std::string label;
    std::string text;
    // Each undecodable byte counts as one: 13 + 1 + 13 = 27 for the single bad byte, and 26 + 2 =
    // 28 for the cut sequence, although strict decoding reports those two bytes as one error.
    std::size_t code_points;
    std::optional<std::size_t> error_at;
  };
  const std::vector<RunCase> cases = {
      {"ascii_only", run + run, 26, std::nullopt},
      {"two_bytes_between", run + "\u00e9" + run, 27, std::nullopt},
      {"four_bytes_first", "\U0001F600" + run, 14, std::nullopt},
      {"invalid_between", run + "\xff" + run, 27, 13},
      {"cut_sequence_last", run + run + "\xe2\x82", 28, 26},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_code_points(c.text), c.code_points) << c.label;
    EXPECT_EQ(is_valid_utf8(c.text), !c.error_at) << c.label;
    if (!c.error_at) continue;
    try {
      decode_utf8_strict(c.text);
      ADD_FAILURE() << c.label;
    } catch (const UnicodeDecodeError& e) {
      // Only the start is compared, so "position 26" also matches the range 26-27 of the cut
      // sequence.
      EXPECT_NE(std::string(e.what()).find("position " + std::to_string(*c.error_at)), std::string::npos)
          << c.label << ": " << e.what();
    }
  }
}

TEST(CodePoints, CountSliceAndConvert) {
  const std::string text = "a\u00e9\u4e2d\U0001F600z";
  EXPECT_EQ(count_code_points(text), 5u);
  EXPECT_EQ(slice_code_points(text, 1, 3), "\u00e9\u4e2d");
  // Indices count code points as in a Python slice: with five of them, -2 means 3 and 100 is
  // clamped to 5. A start past the end gives empty text, and -100 is clamped to 0.
  EXPECT_EQ(slice_code_points(text, -2, 100), "\U0001F600z");
  EXPECT_EQ(slice_code_points(text, 3, 1), "");
  EXPECT_EQ(slice_code_points(text, -100, 1), "a");
  EXPECT_EQ(to_u32(text), std::u32string(U"a\u00e9\u4e2d\U0001F600z"));
  EXPECT_EQ(from_u32(to_u32(text)), text);
  EXPECT_EQ(encode_utf8(0x10FFFF), "\U0010FFFF");
}

TEST(CodePoints, StepsThroughValidAndInvalidBytes) {
  struct Step {
    char32_t cp;
    std::size_t length;
    bool valid;
  };
  // A truncated four-byte sequence is reported byte by byte, as is a byte
  // that can never start one.
  const std::string text =
      "\u00e9\U0001F600\xF0\x9F\x98\xFF"
      "a";
  // An invalid byte is returned as its own value with length 1. 0xFF would look like the valid
  // U+00FF but for the flag, so callers must check valid before using cp.
  const std::vector<Step> expected = {{0xE9, 2, true},  {0x1F600, 4, true}, {0xF0, 1, false},
                                      {0x9F, 1, false}, {0x98, 1, false},   {0xFF, 1, false},
                                      {U'a', 1, true}};
  std::size_t pos = 0;
  for (const Step& step : expected) {
    const CodePoint c = code_point_at(text, pos);
    EXPECT_EQ(c.cp, step.cp) << pos;
    EXPECT_EQ(c.length, step.length) << pos;
    EXPECT_EQ(c.valid, step.valid) << pos;
    // Advancing by the reported length must visit each byte once: 2 + 4 + five single bytes = 11,
    // the size of the text.
    pos += c.length;
  }
  EXPECT_EQ(pos, text.size());
}

TEST(SplitJoin, PythonSemantics) {
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  // The third argument limits the number of cuts, not of pieces; one cut leaves "b::c" whole.
  EXPECT_EQ(split("a::b::c", "::", 1), (std::vector<std::string>{"a", "b::c"}));
  // Empty text gives one empty field here, whereas splitlines gives no lines.
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_THROW(split("a", ""), ValueError);
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");
}

}  // namespace
}  // namespace trevik::common
