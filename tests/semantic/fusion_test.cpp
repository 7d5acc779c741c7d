// Reciprocal rank fusion: one table of cases with their exact scores, and
// the grouping of hits by the stored chunks a locator finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/json_writer.hpp"
#include "semantic/fusion.hpp"

namespace trevik::semantic::testing {
namespace {

VectorRow chunk(const std::string& path, int start, int end, const std::string& symbol = "",
                const std::string& content = "chunk") {
  VectorRow row;
  row.file_path = path;
  row.start_line = start;
  row.end_line = end;
  row.symbol_name = symbol;
  row.content = content;
  return row;
}

search::ZoektHit text(const std::string& path, int line, const std::string& line_text = "line") {
  return {.repo = "demo", .path = path, .line_number = line, .line_text = line_text};
}

quessa::SymbolHit symbol(const std::string& path, int start, int end, const std::string& dotted) {
  return {.file_path = path, .start_line = start, .end_line = end, .dotted_path = dotted};
}

FusedHit hit(const std::string& path, int start, int end, std::optional<std::string> symbol_name,
             const std::string& content, double score, std::vector<std::string> sources) {
  return {"demo", path, start, end, std::move(symbol_name), content, score, std::move(sources)};
}

constexpr double R1 = 1.0 / 61;
constexpr double R2 = 1.0 / 62;
constexpr double R3 = 1.0 / 63;

// The weight of a text or symbol credit that explains `held` of `total` query words.
double share(int held, int total) { return std::pow(static_cast<double>(held) / total, 8); }

struct Case {
  const char* label;
  std::vector<VectorRow> rows;
  std::vector<search::ZoektHit> texts;
  std::vector<quessa::SymbolHit> symbols;
  std::vector<FusedHit> expected;
};

TEST(ReciprocalRankFusion, Cases) {
  const std::string long_content(600, 'x');
  const std::string multibyte = std::string(499, 'a') + "\xC3\xA9\xC3\xA9";  // 501 characters
  const Case cases[] = {
      {"empty_lists", {}, {}, {}, {}},
      {"vector_row_alone_scores_one_over_61",
       {chunk("a.py", 1, 10, "f")},
       {},
       {},
       {hit("a.py", 1, 10, "f", "chunk", R1, {"vector"})}},
      {"text_hits_inside_a_chunk_credit_it",
       {chunk("a.py", 1, 10, "f")},
       {text("a.py", 3), text("b.py", 1), text("a.py", 10)},
       {},
       {hit("a.py", 1, 10, "f", "chunk", R1 + R1, {"vector", "zoekt"}),
        hit("b.py", 1, 1, std::nullopt, "line", R2, {"zoekt"})}},
      {"many_lines_of_one_file_are_one_text_hit",
       {},
       {text("z.py", 1, "first"), text("z.py", 5), text("y.py", 2), text("z.py", 9)},
       {},
       {hit("z.py", 1, 1, std::nullopt, "first", R1, {"zoekt"}),
        hit("y.py", 2, 2, std::nullopt, "line", R2, {"zoekt"})}},
      {"line_after_the_chunk_is_not_inside",
       {chunk("a.py", 1, 10)},
       {text("a.py", 11, "after")},
       {},
       {hit("a.py", 1, 10, "", "chunk", R1, {"vector"}),
        hit("a.py", 11, 11, std::nullopt, "after", R1, {"zoekt"})}},
      {"overlapping_chunks_credit_the_first_in_vector_order",
       {chunk("a.py", 5, 20, "outer"), chunk("a.py", 1, 10, "inner")},
       {text("a.py", 7)},
       {},
       {hit("a.py", 5, 20, "outer", "chunk", R1 + R1, {"vector", "zoekt"}),
        hit("a.py", 1, 10, "inner", "chunk", R2, {"vector"})}},
      {"paths_differing_in_case_do_not_match",
       {chunk("A.py", 1, 10)},
       {text("a.py", 2)},
       {},
       {hit("A.py", 1, 10, "", "chunk", R1, {"vector"}),
        hit("a.py", 2, 2, std::nullopt, "line", R1, {"zoekt"})}},
      {"symbol_outside_every_chunk_stands_alone_under_its_own_name",
       {},
       {},
       {symbol("s.py", 4, 9, "pkg.Klass.method")},
       {hit("s.py", 4, 9, "method", "", R1, {"symbol"})}},
      {"symbol_starting_before_a_chunk_is_not_merged",
       {chunk("a.py", 5, 10, "f")},
       {},
       {symbol("a.py", 4, 6, "g")},
       {hit("a.py", 5, 10, "f", "chunk", R1, {"vector"}), hit("a.py", 4, 6, "g", "", R1, {"symbol"})}},
      {"symbol_starting_inside_a_chunk_credits_it",
       {chunk("a.py", 5, 10, "f")},
       {text("a.py", 6)},
       {symbol("a.py", 5, 30, "f")},
       {hit("a.py", 5, 10, "f", "chunk", R1 + R1 + R1, {"vector", "zoekt", "symbol"})}},
      {"content_cut_to_500_characters_and_none_empty",
       {chunk("a.py", 1, 2, "", long_content), chunk("b.py", 1, 2, "", multibyte),
        chunk("c.py", 1, 2, "", "")},
       {},
       {},
       {hit("a.py", 1, 2, "", std::string(500, 'x'), R1, {"vector"}),
        hit("b.py", 1, 2, "", std::string(499, 'a') + "\xC3\xA9", R2, {"vector"}),
        hit("c.py", 1, 2, "", "", R3, {"vector"})}},
      {"equal_scores_keep_vector_entries_first",
       {chunk("a.py", 1, 2)},
       {text("z.py", 1)},
       {},
       {hit("a.py", 1, 2, "", "chunk", R1, {"vector"}),
        hit("z.py", 1, 1, std::nullopt, "line", R1, {"zoekt"})}},
      {"two_text_hits_on_one_uncovered_line_merge",
       {},
       {text("z.py", 4, "first"), text("z.py", 4, "second")},
       {},
       {hit("z.py", 4, 4, std::nullopt, "first", R1, {"zoekt"})}},
      {"text_and_symbol_on_one_line_merge_keeping_the_text_row",
       {},
       {text("z.py", 4, "def f():")},
       {symbol("z.py", 4, 4, "f")},
       {hit("z.py", 4, 4, std::nullopt, "def f():", R1 + R1, {"zoekt", "symbol"})}},
      {"two_rows_of_one_chunk_share_an_entry_and_the_first_row",
       {chunk("a.py", 1, 2, "first"), chunk("b.py", 1, 2), chunk("a.py", 1, 2, "second")},
       {},
       {},
       {hit("a.py", 1, 2, "first", "chunk", R1, {"vector"}), hit("b.py", 1, 2, "", "chunk", R2, {"vector"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(reciprocal_rank_fusion("demo", c.rows, c.texts, c.symbols), c.expected);
  }
}

TEST(ReciprocalRankFusion, StoredChunksGroupHitsOutsideTheVectorList) {
  // The table's chunks: f (lines 5-9) and a window (20-40) without a symbol.
  std::vector<std::pair<std::string, std::int64_t>> asked;
  const ChunkLocator locate = [&](std::string_view path, std::int64_t line) -> std::optional<VectorRow> {
    asked.emplace_back(path, line);
    if (path != "a.py") return std::nullopt;
    if (line >= 5 && line <= 9) return chunk("a.py", 5, 9, "f", "def f");
    if (line >= 20 && line <= 40) return chunk("a.py", 20, 40, "", "window");
    return std::nullopt;
  };
  const auto hits = reciprocal_rank_fusion(
      "demo", {chunk("b.py", 1, 4, "g")},
      {text("a.py", 7), text("a.py", 8), text("a.py", 12, "loose"), text("b.py", 2), text("a.py", 7)},
      {symbol("a.py", 22, 30, "pkg.Klass.h"), symbol("a.py", 5, 9, "pkg.f")}, RRF_K, locate);
  EXPECT_EQ(hits, (std::vector<FusedHit>{
                      hit("a.py", 5, 9, "f", "def f", R1 + R2, {"zoekt", "symbol"}),
                      hit("b.py", 1, 4, "g", "chunk", R1 + R3, {"vector", "zoekt"}),
                      hit("a.py", 20, 40, "h", "window", R1, {"symbol"}),
                      hit("a.py", 12, 12, std::nullopt, "loose", R2, {"zoekt"}),
                  }));
  // Each distinct line outside the vector list is looked up once.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"a.py", 7}, {"a.py", 8}, {"a.py", 12}, {"a.py", 22}, {"a.py", 5}}));
}

TEST(ReciprocalRankFusion, TextGroupsRankByTheirBestLineAndWeighTheShareOfTheQueryItHolds) {
  // z.py holds all three words, two on one line; y.py holds all three on one
  // line, and ranks first though zoekt named it later, at weight 1. z.py
  // weighs its own best line, two of three words, not y.py's. No line of
  // x.py holds two words, so it is left out.
  EXPECT_EQ(reciprocal_rank_fusion("demo", {},
                                   {text("z.py", 1, "Parse the FILE"), text("z.py", 9, "the CONFIG"),
                                    text("x.py", 3, "other file"), text("y.py", 2, "parse_config(file)")},
                                   {}, RRF_K, nullptr, {"parse", "config", "file"}),
            (std::vector<FusedHit>{
                hit("y.py", 2, 2, std::nullopt, "parse_config(file)", R1, {"zoekt"}),
                hit("z.py", 1, 1, std::nullopt, "Parse the FILE", share(2, 3) * R2, {"zoekt"})}));
}

TEST(ReciprocalRankFusion, AVectorChunkIsCreditedByTheTextLegOnlyForALineHoldingTheWholeQuery) {
  // A question of nine words. A line of the vector leg's second chunk that
  // holds some of them leaves that chunk as the vector leg ranked it, and
  // "zoekt" out of its sources, while the same line in c.py, which the
  // vector leg did not return, is credited at its share; a line that holds
  // all nine lifts b.py to the top.
  const std::vector<std::string> words = {"one", "two", "three", "four", "five",
                                          "six", "seven", "eight", "nine"};
  const std::vector<VectorRow> rows = {chunk("a.py", 1, 10), chunk("b.py", 1, 10)};
  struct Case {
    const char* line;
    std::vector<FusedHit> expected;
  };
  const Case cases[] = {
      {"one two three four",
       {hit("a.py", 1, 10, "", "chunk", R1, {"vector"}), hit("b.py", 1, 10, "", "chunk", R2, {"vector"}),
        hit("c.py", 4, 4, std::nullopt, "one two three four", share(4, 9) * R1, {"zoekt"})}},
      {"one two three four five six seven eight",
       {hit("a.py", 1, 10, "", "chunk", R1, {"vector"}), hit("b.py", 1, 10, "", "chunk", R2, {"vector"}),
        hit("c.py", 4, 4, std::nullopt, "one two three four five six seven eight", share(8, 9) * R1,
            {"zoekt"})}},
      {"one two three four five six seven eight nine",
       {hit("b.py", 1, 10, "", "chunk", R2 + R1, {"vector", "zoekt"}),
        hit("a.py", 1, 10, "", "chunk", R1, {"vector"}),
        hit("c.py", 4, 4, std::nullopt, "one two three four five six seven eight nine", R2, {"zoekt"})}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reciprocal_rank_fusion("demo", rows, {text("b.py", 4, c.line), text("c.py", 4, c.line)}, {},
                                     RRF_K, nullptr, words),
              c.expected)
        << c.line;
  }
}

TEST(ReciprocalRankFusion, ALineHoldsAQueryWordAsAWordOrAnIdentifierPartNeverInsideALongerWord) {
  // The line's group is b.py's line alone at the text leg's first rank: it
  // adds (held / total)^8 / 61, so the score tells how many of the words it
  // holds.
  struct Case {
    std::vector<std::string> words;
    const char* line;
    int held;
  };
  const std::vector<std::string> words = {"read", "line", "utf-8"};
  const std::vector<std::string> member = {"_matchglobstar"};
  const Case cases[] = {
      {words, "return readline(stream)", 0},
      {words, "spreadsheet.lines = thread_lines", 0},
      {words, "reader.outline()", 0},
      {words, "READ the LINE", 2},
      {words, "self.readLine()", 2},
      {words, "read_line(buf)", 2},
      {words, "line.read_all() // utf-8", 3},
      {words, "decode('UTF-8'); readLines()", 2},
      {words, "read...", 1},
      {member, "Minimatch.prototype._matchGlobstar = function (file) {", 1},
      {member, "this._matchGlobstarOnce(file)", 0},
  };
  for (const Case& c : cases) {
    const auto hits = reciprocal_rank_fusion("demo", {}, {text("b.py", 4, c.line)}, {}, RRF_K, nullptr, c.words);
    const double weight = share(c.held, static_cast<int>(c.words.size()));
    EXPECT_EQ(hits, (std::vector<FusedHit>{hit("b.py", 4, 4, std::nullopt, c.line, weight * R1, {"zoekt"})}))
        << c.line;
  }
}

TEST(ReciprocalRankFusion, LinesHoldingOneWordOfTheQueryCreditNothingWhereAnotherLineHoldsMore) {
  // A line of b.py names one word of the question; a line elsewhere holds
  // two, so b.py's line is no evidence and b.py no entry. When no line holds
  // two, one word is the best the leg has and every group is credited.
  const std::vector<VectorRow> rows = {chunk("a.py", 1, 10)};
  const std::vector<std::string> words = {"modular", "inverse", "number"};
  struct Case {
    const char* label;
    std::vector<search::ZoektHit> texts;
    std::vector<FusedHit> expected;
  };
  const Case cases[] = {
      {"another_line_holds_two",
       {text("z.py", 4, "modular inverse"), text("b.py", 5, "a number")},
       {hit("a.py", 1, 10, "", "chunk", R1, {"vector"}),
        hit("z.py", 4, 4, std::nullopt, "modular inverse", share(2, 3) * R1, {"zoekt"})}},
      {"no_line_holds_two",
       {text("z.py", 4, "modular"), text("b.py", 5, "a number")},
       {hit("a.py", 1, 10, "", "chunk", R1, {"vector"}),
        hit("z.py", 4, 4, std::nullopt, "modular", share(1, 3) * R1, {"zoekt"}),
        hit("b.py", 5, 5, std::nullopt, "a number", share(1, 3) * R2, {"zoekt"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(reciprocal_rank_fusion("demo", rows, c.texts, {}, RRF_K, nullptr, words), c.expected);
  }
}

TEST(ReciprocalRankFusion, AStoredChunkWeighsItsOwnBestLineNotALineOfAnotherGroup) {
  // The source file x.cc (no chunk) repeats the header's comment wrapped
  // otherwise: its line holds six of the ten words, the line of b.h's stored
  // chunk (outside the vector list) five. b.h weighs (5/10)^8, x.cc (6/10)^8.
  const std::vector<std::string> words = {"compare", "two",  "strings", "ignoring", "case",
                                          "they",    "also", "contain", "nul",      "characters"};
  const ChunkLocator locate = [](std::string_view path, std::int64_t) -> std::optional<VectorRow> {
    if (path == "b.h") return chunk("b.h", 1, 10, "", "header");
    return std::nullopt;
  };
  const auto hits = reciprocal_rank_fusion("demo", {chunk("a.h", 1, 10)},
                                           {text("x.cc", 7, "Compare two strings, ignoring case; they"),
                                            text("b.h", 4, "Compare two strings, ignoring case")},
                                           {}, RRF_K, locate, words);
  EXPECT_EQ(hits, (std::vector<FusedHit>{
                      hit("a.h", 1, 10, "", "chunk", R1, {"vector"}),
                      hit("x.cc", 7, 7, std::nullopt, "Compare two strings, ignoring case; they",
                          share(6, 10) * R1, {"zoekt"}),
                      hit("b.h", 1, 10, "", "header", share(5, 10) * R2, {"zoekt"}),
                  }));
}

TEST(ReciprocalRankFusion, SymbolCreditsWeighTheShareOfTheQueryTheirNamesHold) {
  // ParseConfig names both words, parse_all one, reparse none (a word counts
  // only as a whole part of the name).
  const auto hits =
      reciprocal_rank_fusion("demo", {}, {},
                             {symbol("s.py", 1, 2, "pkg.ParseConfig"), symbol("t.py", 1, 2, "pkg.parse_all"),
                              symbol("u.py", 1, 2, "pkg.reparse")},
                             RRF_K, nullptr, {"parse", "config"});
  const double half = share(1, 2);
  EXPECT_EQ(hits, (std::vector<FusedHit>{hit("s.py", 1, 2, "ParseConfig", "", R1, {"symbol"}),
                                         hit("t.py", 1, 2, "parse_all", "", half * R2, {"symbol"}),
                                         hit("u.py", 1, 2, "reparse", "", 0.0, {"symbol"})}));
}

TEST(ReciprocalRankFusion, ScoresPrintInTheirShortestForm) {
  const auto hits = reciprocal_rank_fusion("demo", {chunk("a.py", 1, 2)}, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(common::write_json(common::JsonValue(hits[0].score)), "0.01639344262295082");
}

TEST(ReciprocalRankFusion, ContainingChunkKeyIsInclusiveAndFirstWins) {
  const std::vector<VectorRow> rows = {chunk("a.py", 5, 9), chunk("a.py", 1, 20)};
  EXPECT_EQ(detail::containing_chunk_key(rows, "a.py", 5), (detail::ChunkKey{"a.py", 5, 9}));
  EXPECT_EQ(detail::containing_chunk_key(rows, "a.py", 9), (detail::ChunkKey{"a.py", 5, 9}));
  EXPECT_EQ(detail::containing_chunk_key(rows, "a.py", 10), (detail::ChunkKey{"a.py", 1, 20}));
  EXPECT_EQ(detail::containing_chunk_key(rows, "a.py", 21), std::nullopt);
  EXPECT_EQ(detail::containing_chunk_key(rows, "b.py", 5), std::nullopt);
}

}  // namespace
}  // namespace trevik::semantic::testing
