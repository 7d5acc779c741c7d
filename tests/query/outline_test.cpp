// Document symbols routed per file by coverage, in one snapshot that holds
// SCIP-covered and syntax-only files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "interfaces/configuration.hpp"
#include "query/query.hpp"
#include "query/scenario.hpp"
#include "query/service_fixture.hpp"

namespace trevik::query {
namespace {

using namespace ::testing;
using namespace fixture;
using models::Coverage;
using models::DocumentSymbolEntry;
using models::Position;
using models::Range;

// Takes start line, start column, end line and end column, the same order as the four-number
// ranges in the scenario data, so {1, 4, 3, 0} there is range(1, 4, 3, 0) here. A three-number
// range stays on one line: {6, 0, 5} becomes range(6, 0, 6, 5).
Range range(std::int64_t l1, std::int64_t c1, std::int64_t l2, std::int64_t c2) {
  return Range{.start = Position{l1, c1}, .end = Position{l2, c2}};
}

// State and reason belong to one file, but the counts describe the whole snapshot, so they have to
// change with the file list of main_scenario(). src/empty.py counts as parsed, while vendor/lib,
// though skipped, is out of scope and leaves the skipped count at 1.
Coverage coverage(std::string state, std::optional<std::string> reason) {
  // Counts of in-scope files of the main scenario: seven parsed, one each of
  // partial, failed, skipped and unsupported.
  return Coverage{.state = std::move(state),
                  .reason = std::move(reason),
                  .parsed = 7,
                  .partial = 1,
                  .failed = 1,
                  .skipped = 1,
                  .unsupported = 1};
}

// The tests pick one of four snapshots by name. googletest runs SetUpTestSuite once, before the
// first test of the suite, so the tests share these snapshots and must not depend on the order in
// which they run.
class OutlineTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    shared_home().ensure("nav", main_scenario());
    // A copy of the main scenario with one flag changed, so a difference from the answers for
    // "nav" comes from the flag and not from the data.
    SnapshotContents legacy = main_scenario();
    legacy.syntax = false;
    shared_home().ensure("legacy", legacy);
    SnapshotContents unfinished = main_scenario();
    unfinished.finalize = false;
    shared_home().ensure("unfinished", unfinished);
    shared_home().ensure("overlap", overlapping_ranges_scenario());
  }
};

// src/app.py also has a syntax declaration, HIDDEN_ID, and ElementsAre rejects extra entries, so
// this fails if syntax data is mixed into a SCIP answer. GREET and CONST have no row in the
// scenario's symbol table: their names and the kinds METHOD and TERM come from the symbol string,
// while GREETER gets Class from its stored kind 7.
TEST_F(OutlineTest, ScipCoveredFileGetsTheScipOutlineAlone) {
  const auto result = service_->get_document_symbols("nav", "src/app.py");
  EXPECT_EQ(result.error, std::nullopt);
  // An unset coverage tells a SCIP answer from a syntax answer, which carries one.
  EXPECT_EQ(result.coverage, std::nullopt);
  EXPECT_EQ(result.freshness.freshness, models::Freshness::FRESH);
  ASSERT_TRUE(result.entries);
  // Enclosing ranges where the converter has them, the definition's own
  // range otherwise; locals and references never; sorted by start.
  EXPECT_THAT(
      *result.entries,
      ElementsAre(
          DocumentSymbolEntry{
              .symbol = GREETER, .displayName = "Greeter", .kind = "Class", .range = range(0, 0, 4, 0)},
          DocumentSymbolEntry{
              .symbol = GREET, .displayName = "greet", .kind = "METHOD", .range = range(1, 4, 3, 0)},
          DocumentSymbolEntry{
              .symbol = CONST, .displayName = "CONST", .kind = "TERM", .range = range(6, 0, 6, 5)}));
}

// In c/one.py the two definitions of OVER have the enclosing ranges 0:0 to 4:0 and 2:0 to 6:0, and
// the second is expected. In c/three.py five definitions must shrink to the one method.
TEST_F(OutlineTest, ScipOutlineHoldsOneEntryPerDeclaredSymbol) {
  struct Case {
    const char* label;
    const char* path;
    DocumentSymbolEntry only_entry;
  };
  const Case cases[] = {
      // Two enclosing ranges of one symbol in one file: the later row wins.
      {"one entry per symbol, with its later range", "c/one.py",
       DocumentSymbolEntry{.symbol = OVER, .displayName = "over", .kind = "METHOD", .range = range(2, 0, 6, 0)}},
      // A parameter or a type parameter, with an enclosing range or
      // without, or an object literal's key, is part of a declaration, not
      // an entry of the outline.
      {"no parameters or keys", "c/three.py",
       DocumentSymbolEntry{
           .symbol = TYPED, .displayName = "typed", .kind = "METHOD", .range = range(0, 0, 1, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = service_->get_document_symbols("overlap", c.path);
    ASSERT_TRUE(result.entries);
    // A single matcher in ElementsAre checks the count as well as the content, so a repeated
    // symbol or a stray parameter fails here.
    EXPECT_THAT(*result.entries, ElementsAre(c.only_entry));
  }
}

TEST_F(OutlineTest, SyntaxOnlyFileGetsItsDeclarations) {
  const auto result = service_->get_document_symbols("nav", "src/plain.py");
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.coverage, coverage("complete", std::nullopt));
  ASSERT_TRUE(result.entries);
  // In identifier order, each with its whole declaration and its name.
  EXPECT_THAT(*result.entries, ElementsAre(DocumentSymbolEntry{.symbol = WIDGET_ID,
                                                               .displayName = "Widget",
                                                               .kind = "TYPE",
                                                               .range = range(3, 0, 9, 0),
                                                               .source = "tree-sitter",
                                                               .selectionRange = range(3, 6, 3, 12),
                                                               .positionEncoding = "utf-8",
                                                               .qualifiedName = "plain.Widget",
                                                               .parentSymbol = std::nullopt},
                                           DocumentSymbolEntry{.symbol = RENDER_ID,
                                                               .displayName = "render",
                                                               .kind = "METHOD",
                                                               .range = range(4, 4, 6, 20),
                                                               .source = "tree-sitter",
                                                               .selectionRange = range(4, 8, 4, 14),
                                                               .positionEncoding = "utf-8",
                                                               .qualifiedName = "plain.Widget.render",
                                                               .parentSymbol = WIDGET_ID}));
}

// A failed or skipped file reports the state "partial" with its stored reason, and that reason
// also ends the error text. Paths are compared as written, so "./src/plain.py" is untracked
// although src/plain.py exists. A path holding a single quote is put in double quotes in the
// message.
TEST_F(OutlineTest, FilesTheSyntaxDataCannotServe) {
  struct Case {
    std::string path;
    std::optional<std::string> error;
    Coverage coverage;
    // Read only for rows without an error; the zeros in the error rows are not compared.
    std::size_t entries;
  };
  const Case cases[] = {
      {"src/partial.py", std::nullopt, coverage("partial", "grammar produced error or missing nodes"), 1},
      {"src/empty.py", std::nullopt, coverage("complete", std::nullopt), 0},
      {"src/broken.py", "'src/broken.py' could not be parsed: invalid start byte",
       coverage("partial", "invalid start byte"), 0},
      {"src/big.py", "'src/big.py' could not be parsed: file too large",
       coverage("partial", "file too large"), 0},
      {"notes.txt", "'notes.txt' has no supported syntax grammar (no grammar for .txt)",
       coverage("unsupported", "no grammar for .txt"), 0},
      {"./src/plain.py", "'./src/plain.py' is not tracked in this snapshot",
       coverage("not-indexed", std::nullopt), 0},
      {"src/it's.py", "\"src/it's.py\" is not tracked in this snapshot",
       coverage("not-indexed", std::nullopt), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = service_->get_document_symbols("nav", c.path);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.coverage, c.coverage);
    // An error leaves the entries unset, while a file that parsed but declares nothing, such as
    // src/empty.py, has a list of size 0. Callers can tell the two apart.
    if (c.error) {
      EXPECT_EQ(result.entries, std::nullopt);
    } else {
      ASSERT_TRUE(result.entries);
      EXPECT_EQ(result.entries->size(), c.entries);
    }
  }
}

TEST_F(OutlineTest, SnapshotWithoutSyntaxTablesServesScipForEveryPath) {
  const auto app = service_->get_document_symbols("legacy", "src/app.py");
  ASSERT_TRUE(app.entries);
  EXPECT_EQ(app.entries->size(), 3u);
  EXPECT_EQ(app.coverage, std::nullopt);
  // The same kind of unknown path is an error in "nav". Without syntax tables it gives an empty
  // list and no error.
  const auto missing = service_->get_document_symbols("legacy", "src/nowhere.py");
  EXPECT_EQ(missing.error, std::nullopt);
  EXPECT_EQ(missing.coverage, std::nullopt);
  ASSERT_TRUE(missing.entries);
  EXPECT_THAT(*missing.entries, IsEmpty());
}

TEST_F(OutlineTest, FactsWithoutSyntaxCountsGiveZeroCounts) {
  // Without a facts row the facts are derived and carry no syntax counts;
  // the file's own state and reason still come from its row.
  const auto result = service_->get_document_symbols("unfinished", "src/partial.py");
  // The extra parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ(result.coverage,
            (Coverage{.state = "partial", .reason = "grammar produced error or missing nodes"}));
  ASSERT_TRUE(result.entries);
  EXPECT_EQ(result.entries->size(), 1u);
}

}  // namespace
}  // namespace trevik::query
