// A snapshot whose syntax tables come from the real capture and syntax build
// of a git working copy, merged into converter tables that cover one file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "query/query.hpp"
#include "query/service_fixture.hpp"
#include "support/temp_repo.hpp"
#include "symbols/symbols.hpp"

namespace trevik::query {
namespace {

using namespace ::testing;
using namespace fixture;
using models::Position;
using models::Range;

const std::string GREETER = scip_symbol("`app`/Greeter#");

class BuiltSnapshotTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    repo_ = new test_support::GitRepo();
    repo_->commit_files({{"src/app.py", "class Greeter:\n    def greet(self):\n        return 1\n"},
                         {"src/plain.py",
                          "import os\n\n\nclass Widget:\n    def render(self):\n"
                          "        return \"\xc3\xbc\"\n"},
                         {"notes.txt", "plain text\n"}},
                        "sources");
    SnapshotContents spec;
    spec.repo = repo_->root();
    spec.scip =
        test_support::ConverterIndex{.documents = {{.relative_path = "src/app.py",
                                                    .occurrences = {{.range = {0, 6, 13},
                                                                     .symbol = GREETER,
                                                                     .symbol_roles = 1,
                                                                     .enclosing_range = {0, 0, 2, 16}}}}}};
    shared_home().publish("built", spec, {.commit_sha = repo_->head()});
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  static test_support::GitRepo* repo_;
};

test_support::GitRepo* BuiltSnapshotTest::repo_ = nullptr;

TEST_F(BuiltSnapshotTest, RoutesEachFileByItsCoverage) {
  const auto app = service_->get_document_symbols("built", "src/app.py");
  ASSERT_TRUE(app.entries);
  EXPECT_EQ(app.coverage, std::nullopt);
  ASSERT_EQ(app.entries->size(), 1u);
  EXPECT_EQ(app.entries->front().symbol, GREETER);
  EXPECT_EQ(app.entries->front().source, std::nullopt);

  const auto plain = service_->get_document_symbols("built", "src/plain.py");
  ASSERT_TRUE(plain.entries) << plain.error.value_or("");
  ASSERT_TRUE(plain.coverage);
  EXPECT_EQ(plain.coverage->state, "complete");
  EXPECT_EQ(plain.coverage->parsed, 2);
  EXPECT_EQ(plain.coverage->unsupported, 1);
  ASSERT_EQ(plain.entries->size(), 2u);
  const auto& widget = (*plain.entries)[0];
  const auto& render = (*plain.entries)[1];
  EXPECT_EQ(widget.displayName, "Widget");
  EXPECT_EQ(widget.kind, "TYPE");
  EXPECT_EQ(widget.selectionRange, (Range{.start = Position{3, 6}, .end = Position{3, 12}}));
  EXPECT_EQ(widget.range.start, (Position{3, 0}));
  EXPECT_EQ(widget.parentSymbol, std::nullopt);
  EXPECT_THAT(widget.symbol, StartsWith("syntax:"));
  EXPECT_EQ(render.displayName, "render");
  EXPECT_EQ(render.kind, "METHOD");
  EXPECT_EQ(render.parentSymbol, widget.symbol);
  EXPECT_EQ(render.positionEncoding, "utf-8");

  const auto notes = service_->get_document_symbols("built", "notes.txt");
  EXPECT_EQ(notes.entries, std::nullopt);
  ASSERT_TRUE(notes.coverage);
  EXPECT_EQ(notes.coverage->state, "unsupported");
  EXPECT_THAT(notes.error.value_or(""), StartsWith("'notes.txt' has no supported syntax grammar ("));

  // The declaration is a definition target; its id routes back to it.
  const auto definition = service_->resolve_definition("built", "Widget");
  EXPECT_EQ(definition.symbol, widget.symbol);
  ASSERT_EQ(definition.locations.size(), 1u);
  EXPECT_EQ(definition.locations[0].path, "src/plain.py");
  EXPECT_EQ(definition.locations[0].range, *widget.selectionRange);
  EXPECT_EQ(service_->resolve_definition("built", widget.symbol).locations, definition.locations);
  // SCIP data for one file never turns a syntax name into a reference: the
  // name is declared where SCIP has no data, and the caller is told so.
  EXPECT_THROW(service_->find_references("built", "Widget"), CapabilityUnavailableError);
  EXPECT_EQ(service_->resolve_definition("built", "Greeter").symbol, GREETER);
  EXPECT_EQ(service_->get_index_status("built", repo_->root().string()).freshness.freshness,
            models::Freshness::FRESH);
}

}  // namespace
}  // namespace trevik::query
