// Text helpers with Python-compatible semantics. All text is UTF-8 in
// std::string; positions in the *_cp functions count code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::common {

// The quoted form of a text ({x!r}): single quotes, or double quotes when the
// text holds a single quote and no double quote; backslash and the enclosing
// quote escaped; \t \n \r; other non-printable code points (Unicode categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs other than U+0020) as \xhh, \uhhhh or
// \Uhhhhhhhh; everything else unchanged. Invalid UTF-8 bytes are shown as
// \xhh escapes (as Python shows surrogate-escaped bytes).
std::string repr(std::string_view text);

// Quoted form of a byte string (Python bytes repr: b'...').
std::string repr_bytes(std::string_view bytes);

// Quoted form of a sequence of integers as a Python tuple: "()", "(7,)",
// "(5, -1, 9)".
std::string repr_tuple(const std::vector<long long>& values);

// Split at line boundaries: \n, \r\n, \r, U+000B, U+000C, U+001C, U+001D,
// U+001E, U+0085, U+2028, U+2029. A boundary at the very end adds no empty
// line; an empty text has no lines. With keepends the boundaries stay.
std::vector<std::string> splitlines(std::string_view text, bool keepends = false);
// The same lines as views of `text`.
std::vector<std::string_view> splitline_views(std::string_view text, bool keepends = false);

// Unicode white space (Python str.isspace) at both ends / the left / the right.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
// Remove any of the code points in `chars` from both ends.
std::string strip_chars(std::string_view text, std::string_view chars);
bool is_space(char32_t cp);
// A base-10 integer: Unicode white space around it, an optional sign, then
// ASCII decimal digits only. None for anything else, and for a value outside
// std::int64_t.
std::optional<std::int64_t> parse_int(std::string_view text);
// True when every code point is white space (and the text is non-empty).
bool is_all_space(std::string_view text);

// Full Unicode lower-casing (Python str.lower()).
std::string lower(std::string_view text);

// Strict UTF-8 (RFC 3629): returns the text unchanged when valid, else throws
// UnicodeDecodeError with Python's exact message.
std::string decode_utf8_strict(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD, as Python's errors="replace".
std::string decode_utf8_replace(std::string_view bytes);

// The code point starting at byte `pos` of the text and its length in bytes;
// where the bytes there are not valid UTF-8, the single byte at `pos` with
// `valid` false (cp is the byte's value, length 1).
struct CodePoint {
  char32_t cp = 0;
  std::size_t length = 1;
  bool valid = true;
};
CodePoint code_point_at(std::string_view text, std::size_t pos);

// Code points of valid UTF-8 text.
std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);
std::string encode_utf8(char32_t cp);
std::size_t count_code_points(std::string_view text);
// Python-style slice text[start:end] over code points (negative indices count
// from the end; bounds are clamped).
std::string slice_code_points(std::string_view text, long long start, long long end);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// The UTF-8 byte order mark, which some editors write at the start of a file.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Removes a byte order mark that opens `bytes`; true when there was one.
bool remove_utf8_bom(std::string& bytes);
// Python str.split(sep, maxsplit) on a non-empty separator (maxsplit < 0: all).
std::vector<std::string> split(std::string_view text, std::string_view sep, int maxsplit = -1);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Whether the text that follows the name after "struct", "union" or "enum"
// on a line of code makes those words a use of the type, not its
// declaration: a pointer, a reference, a variable, a closing parenthesis, a
// comma, an array or an assignment ("struct obstack *h", "struct stat st",
// "sizeof (struct node)"). Blanks at its start are skipped. Nothing, "{",
// ":", "<", "(" and ";" declare, and so do "implements", "extends" and
// "where" ("enum Mode implements Flag", "struct Pair<T> where T: Copy").
bool tagged_type_use(std::string_view after_name);

// How a line of code opens strings and comments, for quoted_or_commented().
struct LineSyntax {
  bool c_comments = true;         // "//" and "/* ... */"
  bool hash_comments = true;      // "#" at the line's start or after a blank
  bool apostrophe_quotes = true;  // "'" opens a string (not in Rust, where it starts a lifetime: "impl<'a>")
};

// Whether line[begin] lies in a string literal or in a comment that starts
// earlier on the line: errorf("bad interface encoding") and "x = 1  # def
// helper" speak of a name and declare nothing. A double quote, a backquote
// and (by `syntax`) an apostrophe open a string that a backslash escapes in.
bool quoted_or_commented(std::string_view line, std::size_t begin, LineSyntax syntax);

// Whether a word is written as a macro's name is: capitals, digits and "_"
// only, with a capital ("GTEST_API_", "DLL_EXPORT"). Such a word between
// "class" and a name ("class GTEST_API_ UnitTest {") is not the name.
bool macro_shaped(std::string_view word);

// Whether the text that follows a class's name on a line of code opens the
// class's definition: nothing, "{", a base list after a lone ":", or
// "final". Blanks at its start are skipped.
bool opens_class_body(std::string_view after_name);

// Whether JSON text nests arrays and objects at most `max_depth` deep
// (brackets inside strings do not count). Readers check it before parsing, so
// that no deeply nested value reaches code that recurses over it.
bool json_depth_within(std::string_view text, int max_depth);
// Nesting allowed in the small JSON files the system writes for itself
// (snapshot metadata, launch records), which are flat objects.
inline constexpr int JSON_RECORD_MAX_DEPTH = 64;

}  // namespace trevik::common
