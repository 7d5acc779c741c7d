// Chunk records, headers, line windows and merging: everything of the
// chunker that needs no parse tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chunker/chunker_internal.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"

namespace trevik::chunker::detail {
namespace {

// Counts units, not bytes: repeat("é", 4) is 8 bytes but 4 code points, which is the difference
// the token and window cases rely on.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The label is printed when a row fails, so it has to identify its row within the table.
struct TokenCase {
  std::string label;
  std::string text;
  std::int64_t expected;
};

// The estimate rounds down and counts code points. Seven characters give 7 / 4 = 1, and 1927 give
// 481 just as 1924 would. The mixed row has 7 + 5 + 3 + 5 = 20 code points and so 5 tokens, where
// a count of its 34 bytes would give 8.
TEST(ChunkTokens, EstimateIsCodePointsOverFour) {
  const std::vector<TokenCase> cases = {
      {"empty", "", 0},
      {"seven", "abcdefg", 1},
      {"eight", "abcdefgh", 2},
      {"eight_non_ascii", repeat("é", 4) + repeat("🙂", 4), 2},
      // 34 bytes, 20 code points, sequences across 8-byte boundaries.
      {"mixed_across_words", "abcdefg" + repeat("é", 5) + repeat("🙂", 3) + "wxyzv", 5},
      {"1920", std::string(1920, 'x'), 480},
      {"1927", std::string(1927, 'x'), 481},
  };
  for (const TokenCase& c : cases) EXPECT_EQ(tokens(c.text), c.expected) << c.label;
}

// Compares the whole record at once, so a field that make_chunk fills wrongly fails here even if
// no other test reads it. The parent is left out of the call and must come back as nullopt, not as
// an empty string.
TEST(ChunkRecords, MakeChunkDigestsItsOwnContent) {
  const Chunk c = make_chunk("a/b.py", "python", "fh", "def f(): pass", 3, 4, "f");
  EXPECT_EQ(c, (Chunk{.file_path = "a/b.py",
                      .start_line = 3,
                      .end_line = 4,
                      .content = "def f(): pass",
                      .symbol_name = "f",
                      .content_hash = common::sha256_hex("def f(): pass"),
                      .file_hash = "fh",
                      .language = "python",
                      .parent_name = std::nullopt}));
}

// Symbol and parent are optional because a missing value and an empty one are separate inputs.
// Both are passed through to the headed chunk as they were given.
struct HeaderCase {
  std::string label;
  std::optional<std::string> symbol;
  std::optional<std::string> parent;
  std::string code;
  std::string expected;
};

// The header is the file line, a class line only if the parent is non-empty, then one blank line
// before the code. The blank line is there even for empty code, so that text ends in two line
// feeds.
TEST(ChunkHeaders, HeadedTextAndItsDigest) {
  const std::vector<HeaderCase> cases = {
      {"no_parent", std::nullopt, std::nullopt, "x = 1", "# file: p/q.py\n\nx = 1"},
      {"empty_parent", "f", "", "def f(): pass", "# file: p/q.py\n\ndef f(): pass"},
      {"parent", "m", "Outer", "def m(self): pass", "# file: p/q.py\n# in class: Outer\n\ndef m(self): pass"},
      {"empty_code", std::nullopt, std::nullopt, "", "# file: p/q.py\n\n"},
      {"symbol_never_in_header", "very_named", std::nullopt, "code", "# file: p/q.py\n\ncode"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The path given here differs from the one passed to apply_headers, which shows that the
    // latter ends up in both the header and file_path.
    const Chunk bare = make_chunk("ignored/path.py", "python", "fh", c.code, 5, 9, c.symbol, c.parent);
    const std::vector<Chunk> headed = apply_headers({bare}, "p/q.py");
    ASSERT_EQ(headed.size(), 1u);
    EXPECT_EQ(headed[0].content, c.expected);
    // The digest must be taken again over header plus code. Keeping the one make_chunk computed
    // for the bare code would fail here.
    EXPECT_EQ(headed[0].content_hash, common::sha256_hex(c.expected));
    EXPECT_EQ(headed[0].file_path, "p/q.py");
    EXPECT_EQ(headed[0].start_line, 5);
    EXPECT_EQ(headed[0].end_line, 9);
    EXPECT_EQ(headed[0].symbol_name, c.symbol);
    EXPECT_EQ(headed[0].parent_name, c.parent);
    EXPECT_EQ(headed[0].language, "python");
    EXPECT_EQ(headed[0].file_hash, "fh");
  }
}

// The digest covers the headed text and nothing else. Chunks a and b differ only in their lines
// and share a digest, c differs by its class line, and the same chunk under "two.py" differs by
// its file line.
TEST(ChunkHeaders, SameCodeDiffersByFileAndClassOnly) {
  const Chunk a = make_chunk("x", "python", "h", "pass", 1, 1, std::nullopt, "C");
  const Chunk b = make_chunk("x", "python", "h", "pass", 7, 7, std::nullopt, "C");
  const Chunk c = make_chunk("x", "python", "h", "pass", 9, 9, std::nullopt, "D");
  const std::vector<Chunk> one = apply_headers({a, b, c}, "one.py");
  const std::vector<Chunk> two = apply_headers({a}, "two.py");
  EXPECT_EQ(one[0].content_hash, one[1].content_hash);
  EXPECT_NE(one[0].content_hash, one[2].content_hash);
  EXPECT_NE(one[0].content_hash, two[0].content_hash);
  // Equal digests do not collapse chunks: each input keeps its own place and line number in the
  // result.
  EXPECT_EQ((std::vector<std::int64_t>{one[0].start_line, one[1].start_line, one[2].start_line}),
            (std::vector<std::int64_t>{1, 7, 9}));
  EXPECT_TRUE(apply_headers({}, "x").empty());
}

struct WindowSpan {
  std::size_t chars;  // code points of the window text
  std::int64_t first;
  std::int64_t last;
  // EXPECT_EQ on vectors of spans needs this member-wise comparison.
  bool operator==(const WindowSpan&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// WindowSpan. A failure then reads like {6 chars, 1-3} instead of raw bytes.
void PrintTo(const WindowSpan& w, std::ostream* out) {
  *out << "{" << w.chars << " chars, " << w.first << "-" << w.last << "}";
}

struct WindowCase {
  std::string label;
  std::vector<std::string> lines;
  std::int64_t base;
  std::vector<WindowSpan> expected;
};

std::vector<std::string> lines_of(std::size_t count, std::size_t length) {
  return std::vector<std::string>(count, std::string(length, 'x'));
}

// Takes the first list by value, so it can be extended and returned without touching the caller's
// copy.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lines are packed into a window until the next one, with its joining line feed, would pass the
// limit. A window may start with the last lines of the one before, but never with that window's
// first piece, so each window moves forward.
TEST(ChunkWindows, WindowLinesTable) {
  const std::vector<WindowCase> cases = {
      {"empty", {}, 1, {}},
      {"three_short_lines", {"a", "bb", "c"}, 1, {{6, 1, 3}}},
      {"1919_fills_a_window_without_overlap",
       concat(lines_of(1, 1919), {"next"}),
       1,
       {{1919, 1, 1}, {4, 2, 2}}},
      {"1920_stays_one_piece", concat(lines_of(1, 1920), {"next"}), 1, {{1920, 1, 1}, {4, 2, 2}}},
      {"1921_becomes_1920_and_1", concat(lines_of(1, 1921), {"next"}), 1, {{1920, 1, 1}, {1 + 1 + 4, 1, 2}}},
      {"4000_at_line_7",
       concat(lines_of(1, 4000), {"ab", "cd"}),
       7,
       {{1920, 7, 7}, {1920, 7, 7}, {160 + 3 + 3, 7, 9}}},
      {"forty_lines_of_99",
       lines_of(40, 99),
       1,
       {{19 * 100 - 1, 1, 19}, {19 * 100 - 1, 18, 36}, {6 * 100 - 1, 35, 40}}},
      {"empty_line_from_line_3", lines_of(1, 0), 3, {{0, 3, 3}}},
      {"overlap_never_retakes_the_first_piece",
       concat(lines_of(1, 900), lines_of(3, 1000)),
       1,
       {{1901, 1, 2}, {1000, 2, 2}, {1000, 3, 3}, {1000, 4, 4}}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<WindowSpan> got;
    for (const Window& w :
         window_lines(std::vector<std::string_view>(c.lines.begin(), c.lines.end()), c.base)) {
      got.push_back({common::count_code_points(w.text), w.first_line, w.last_line});
      EXPECT_LE(common::count_code_points(w.text), WINDOW_CHARS);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ChunkWindows, LongNonAsciiLineIsCutAtCodePoints) {
  const std::string line = repeat("é", 1920) + repeat("ü", 5);
  const std::vector<Window> windows = window_lines({line}, 1);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].text, repeat("é", 1920));
  EXPECT_EQ(windows[1].text, repeat("ü", 5));
  // ASCII runs between the multi-byte characters count a code point a byte.
  const std::string mixed = repeat("a", 1000) + repeat("é", 919) + "bü" + repeat("c", 3);
  const std::vector<Window> cut = window_lines({mixed}, 1);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].text, repeat("a", 1000) + repeat("é", 919) + "b");
  EXPECT_EQ(cut[1].text, "ü" + repeat("c", 3));
}

struct FixedCase {
  std::string label;
  std::string source;
  std::vector<WindowSpan> expected;
};

// Windows number their lines as the file's lines are numbered everywhere
// else (tree-sitter rows, zoekt hits, editors): only a line feed ends a line.
TEST(ChunkWindows, FixedWindowsSplitAtLineFeeds) {
  // A final line feed ends the last line without opening another, so "\n" is one empty line and
  // still gives a window, while "" gives none. In "a\r\nb" the carriage return is dropped with the
  // line feed, leaving "a", a line feed and "b": 3 code points.
  const std::vector<FixedCase> cases = {
      {"empty", "", {}},
      {"single_line_feed", "\n", {{0, 1, 1}}},
      {"trailing_newline_adds_no_line", "a\nb\nc\n", {{5, 1, 3}}},
      {"crlf_is_one_boundary", "a\r\nb", {{3, 1, 2}}},
      {"lone_cr_ff_and_u2028_stay_in_their_line", "a\rb\fc\u2028d", {{7, 1, 1}}},
      // A page break between sections, as GNU sources write it.
      {"form_feed_line_is_one_line", "a\n\f\nb\n", {{5, 1, 3}}},
  };
  for (const FixedCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<WindowSpan> got;
    for (const Chunk& chunk : fixed_windows("f.go", "go", "fh", c.source)) {
      got.push_back({common::count_code_points(chunk.content), chunk.start_line, chunk.end_line});
      EXPECT_EQ(chunk.symbol_name, std::nullopt);
      EXPECT_EQ(chunk.parent_name, std::nullopt);
      EXPECT_EQ(chunk.content_hash, "");  // a piece: only the headed text is digested
    }
    EXPECT_EQ(got, c.expected);
  }
}

// A chunk of `t` estimated tokens (4 * t characters, a line feed between
// each two of its lines) on lines [start, end].
Chunk sized(std::int64_t t, std::int64_t start, std::int64_t end,
            std::optional<std::string> symbol = std::nullopt,
            std::optional<std::string> parent = std::nullopt) {
  // The feeds are part of the 4 * t characters, so sized(100, 1, 2) is 399 "x" and one feed.
  // Callers must keep end at or after start and 4 * t no smaller than their difference, because
  // the sizes are unsigned.
  const auto feeds = static_cast<std::size_t>(end - start);
  return make_chunk("m.py", "python", "fh",
                    std::string(static_cast<std::size_t>(4 * t) - feeds, 'x') + std::string(feeds, '\n'),
                    start, end, std::move(symbol), std::move(parent));
}

struct MergeCase {
  std::string label;
  std::vector<Chunk> input;
  std::vector<std::pair<std::int64_t, std::int64_t>> expected;  // line ranges
  // Twenty empty rows by default, so every gap between chunks counts as blank and only size,
  // parent and line overlap decide. Rows that test the text in a gap bring their own file.
  std::string file = std::string(20, '\n');                     // the lines the chunks come from
};

// Neighbours join only if the earlier is still small, the joined text stays within 480 tokens, the
// parents match, the ranges share no line and the rows between them are blank.
TEST(ChunkMerge, MergeSmallTable) {
  const std::vector<MergeCase> cases = {
      {"empty", {}, {}},
      {"one_chunk", {sized(10, 1, 2)}, {{1, 2}}},
      {"100_100_100_become_one", {sized(100, 1, 2), sized(100, 3, 4), sized(100, 6, 8)}, {{1, 8}}},
      {"300_100_earlier_not_small", {sized(300, 1, 2), sized(100, 3, 4)}, {{1, 2}, {3, 4}}},
      {"100_400_sum_500", {sized(100, 1, 2), sized(400, 3, 4)}, {{1, 2}, {3, 4}}},
      // 400 + 1520 characters and the one line feed between lines 2 and 3.
      {"100_380_sum_480", {sized(100, 1, 2), sized(380, 3, 4)}, {{1, 4}}},
      // Four blank lines make the joined text 481 tokens.
      {"joining_blank_lines_count", {sized(100, 1, 2), sized(380, 7, 8)}, {{1, 2}, {7, 8}}},
      {"255_touching_line", {sized(255, 1, 5), sized(10, 5, 6)}, {{1, 5}, {5, 6}}},
      {"different_parents", {sized(10, 1, 2, "a", "C"), sized(10, 3, 4, "b")}, {{1, 2}, {3, 4}}},
      {"small_last_after_large", {sized(300, 1, 2), sized(10, 3, 4)}, {{1, 2}, {3, 4}}},
      {"merged_stops_at_min_tokens", {sized(200, 1, 1), sized(100, 2, 2), sized(10, 3, 3)}, {{1, 2}, {3, 3}}},
      // Line 4 holds text neither chunk has (the body of an enclosing
      // method): joining them would claim it.
      {"text_between_is_not_claimed",
       {sized(10, 1, 3), sized(10, 5, 6)},
       {{1, 3}, {5, 6}},
       "a\nb\nc\n    return x\n\nd\n"},
      {"blank_lines_between_are_kept", {sized(10, 1, 1), sized(10, 4, 4)}, {{1, 4}}, "a\n\n \t\nd\n"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const Chunk& chunk : merge_small(c.input, FileRows(c.file))) {
      got.emplace_back(chunk.start_line, chunk.end_line);
      // An unmerged chunk keeps its digest; a merged one is a piece.
      EXPECT_TRUE(chunk.content_hash.empty() || chunk.content_hash == common::sha256_hex(chunk.content));
      // The text holds exactly the lines of its range.
      EXPECT_EQ(std::count(chunk.content.begin(), chunk.content.end(), '\n'),
                chunk.end_line - chunk.start_line)
          << "chunk of lines " << chunk.start_line << "-" << chunk.end_line;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Rows 2 and 4 are separated by an empty row 3, which must reappear in the joined text so that its
// lines still match the range 1-4.
TEST(ChunkMerge, JoinedTextSymbolAndParent) {
  const FileRows rows("a\nb\n\nc\n");
  const std::vector<Chunk> merged =
      merge_small({make_chunk("m.py", "python", "fh", "a", 1, 1, std::nullopt, "C"),
                   make_chunk("m.py", "python", "fh", "b", 2, 2, "second", "C"),
                   make_chunk("m.py", "python", "fh", "c", 4, 4, "third", "C")},
                  rows);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, "a\nb\n\nc");
  EXPECT_EQ(merged[0].symbol_name, "second");  // the earlier had none, then kept
  EXPECT_EQ(merged[0].parent_name, "C");
  const std::vector<Chunk> empty_symbol =
      merge_small({make_chunk("m.py", "python", "fh", "a", 1, 1, ""),
                   make_chunk("m.py", "python", "fh", "b", 2, 2, "later")},
                  rows);
  // An empty symbol counts as no symbol, so the later chunk's name is taken.
  EXPECT_EQ(empty_symbol[0].symbol_name, "later");

  // A closing brace joins whatever precedes it and lends no name.
  const std::vector<Chunk> closed = merge_small(
      {sized(300, 1, 2, std::nullopt, "C"), make_chunk("m.py", "python", "fh", "});", 3, 3, "C", "C")}, rows);
  // The 300-token chunk is too large to be joined as a small one, as the table above shows, so
  // only the rule for closers explains a single result here. The closer's own symbol "C" is not
  // passed on.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0].content.ends_with("\n});"));
  EXPECT_EQ(closed[0].symbol_name, std::nullopt);
}

// Rows are numbered from 1. The source splits into "a", two spaces, "\fb\rc", an empty row and
// "d"; the "\r" before a line feed is dropped, while one inside a row is kept.
TEST(ChunkRows, LinesAsTheTreeNumbersThem) {
  const FileRows rows("a\r\n  \n\fb\rc\n\nd");
  ASSERT_EQ(rows.count(), 5);
  EXPECT_EQ(rows.row(1), "a");
  EXPECT_EQ(rows.row(3), "\fb\rc");  // only "\n" ends a line
  EXPECT_EQ(rows.row(5), "d");
  EXPECT_TRUE(rows.blank(2));
  EXPECT_FALSE(rows.blank(3));
  // Both ends are excluded: (1, 3) looks at row 2 alone, and (1, 4) also meets row 3, which has
  // text. With (4, 4) there is no row to look at, so the answer is true.
  EXPECT_TRUE(rows.blank_between(1, 3));
  EXPECT_FALSE(rows.blank_between(1, 4));
  EXPECT_TRUE(rows.blank_between(3, 5));
  EXPECT_TRUE(rows.blank_between(4, 4));
  EXPECT_EQ(FileRows("").count(), 0);
  EXPECT_EQ(FileRows("x\n").count(), 1);
  EXPECT_EQ(FileRows("x\r\n").row(1), "x");
  EXPECT_EQ(FileRows("x\r").row(1), "x\r");  // a lone "\r" at the end is text
}

}  // namespace
}  // namespace trevik::chunker::detail
