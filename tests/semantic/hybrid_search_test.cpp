// Hybrid search over real tables, the zoekt stand-ins on 127.0.0.1 and a
// snapshot database for the symbol leg; two repositories, "app" and
// "webapp", whose names zoekt's "r:app" both matches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/sqlite.hpp"
#include "interfaces/configuration.hpp"
#include "canned_server.hpp"
#include "counting_model.hpp"
#include "semantic/hybrid_search.hpp"
#include "semantic/stage.hpp"
#include "semantic/store.hpp"
#include "search/zoekt_client.hpp"
#include "support/converter_db.hpp"
#include "support/errors.hpp"
#include "support/temp_repo.hpp"
#include "zoekt_fixture.hpp"

namespace trevik::semantic::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::GitRepo;
using test_support::raised_message;
using test_support::TempDir;

const std::string LOADER_PY =
    "import toml\n"
    "\n"
    "\n"
    "def load_settings(path):\n"
    "    \"\"\"Read the settings file.\"\"\"\n"
    "    return toml.load(path)\n"
    "\n"
    "\n"
    "def render_page(page):\n"
    "    return page.render()\n";
// A module and its tests: the test names the module's words more often than
// the module does.
const std::string BUFFER_PY =
    "def flush(buffer):\n"
    "    \"\"\"Write out what the buffer holds.\"\"\"\n"
    "    return buffer.drain()\n";
const std::string TEST_BUFFER_PY =
    "def test_flush_writes_out_the_buffer():\n"
    "    buffer = Buffer()\n"
    "    flush(buffer)\n"
    "    assert buffer.drained\n"
    "    flush(buffer)\n"
    "    assert buffer.drained\n";
// A C function's prototype in a header, its comment written in the
// question's words, and the definition in a source file that says less; and
// a header that defines an inline function, which stays where its words put
// it.
const std::string TRIM_H =
    "#ifndef TRIM_H\n"
    "#define TRIM_H\n"
    "\n"
    "/* Trim the blanks at both ends of a string, in place: the trimmed\n"
    "   string starts at the first character of the string that is not\n"
    "   a blank.  { and } in a comment open no body.  */\n"
    "extern char *trim_blanks (char *string);\n"
    "\n"
    "#endif\n";
const std::string TRIM_C =
    "#include \"trim.h\"\n"
    "\n"
    "/* Trim the blanks of a string.  */\n"
    "char *\n"
    "trim_blanks (char *s)\n"
    "{\n"
    "  while (*s == ' ')\n"
    "    ++s;\n"
    "  return s;\n"
    "}\n";
const std::string DIGITS_H =
    "/* Count the digits at the head of P, the span of its leading\n"
    "   run of digits.  */\n"
    "static inline int digit_span (const char *p)\n"
    "{\n"
    "  int n = 0;\n"
    "  while (p[n] >= '0' && p[n] <= '9')\n"
    "    ++n;\n"
    "  return n;\n"
    "}\n";
const std::string DIGITS_C =
    "#include \"digits.h\"\n"
    "\n"
    "/* Skip digits.  */\n"
    "const char *skip (const char *p)\n"
    "{\n"
    "  return p + digit_span (p);\n"
    "}\n";
const std::string WEB_PY =
    "def load_settings_web(path):\n"
    "    return open(path).read()\n";

class HybridSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    GitRepo app(tmp_->path() / "app");
    app.commit_files({{"src/loader.py", LOADER_PY},
                      {"src/util.go", "package util\n\nfunc Clamp(x int) int { return x }\n"},
                      {"docs/callers.txt", "Who calls render_page: c++ callers of its output.\n"}});
    GitRepo webapp(tmp_->path() / "webapp");
    webapp.commit_files({{"web.py", WEB_PY}});
    GitRepo kit(tmp_->path() / "kit");
    kit.commit_files({{"kit/buffer.py", BUFFER_PY},
                      {"kit/tests/test_buffer.py", TEST_BUFFER_PY},
                      {"kit/render.py", "def render(page):\n    return page.text\n"}});
    index_semantic(tmp_->path() / "kit", "kit", {.root = data()});
    GitRepo clib(tmp_->path() / "clib");
    clib.commit_files({{"lib/trim.h", TRIM_H},
                       {"lib/trim.c", TRIM_C},
                       {"lib/digits.h", DIGITS_H},
                       {"lib/digits.c", DIGITS_C}});
    index_semantic(tmp_->path() / "clib", "clib", {.root = data()});
    for (const char* name : {"app", "webapp"}) {
      index_semantic(tmp_->path() / name, name, {.root = data()});
      const auto run = zoekt_test::run_index(tmp_->path() / name, tmp_->path() / "zoekt");
      ASSERT_EQ(run.returncode, 0) << run.stderr_data;
    }
    server_ = new zoekt_test::Server(tmp_->path() / "zoekt");

    test_support::ConverterIndex index;
    test_support::ConverterDocument doc{.relative_path = "src/loader.py", .language = "python"};
    doc.occurrences.push_back({.range = {3, 4, 17},
                               .symbol = "scip-python python app 1.0 `src.loader`/load_settings().",
                               .symbol_roles = 1,
                               .enclosing_range = {3, 0, 5, 27}});
    doc.occurrences.push_back({.range = {8, 4, 15},
                               .symbol = "scip-python python app 1.0 `src.loader`/render_page().",
                               .symbol_roles = 1,
                               .enclosing_range = {8, 0, 9, 26}});
    index.documents.push_back(doc);
    test_support::write_converter_db(tmp_->path() / "snapshot.db", index);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tmp_;
  }

  static fs::path data() { return tmp_->path() / "data"; }
  static std::string zoekt_url() { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  static json search(const std::string& slug, const std::string& query, int limit = 10,
                     SemanticSearchOptions options = {}) {
    options.root = data();
    return json::parse(common::write_json(semantic_search(slug, query, limit, options)));
  }

  static TempDir* tmp_;
  static zoekt_test::Server* server_;
};
TempDir* HybridSearch::tmp_ = nullptr;
zoekt_test::Server* HybridSearch::server_ = nullptr;

std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A model that must not be asked anything.
class UntouchableModel : public CountingModel {
 public:
  std::pair<std::string, std::string> identity() const override { throw std::logic_error("model asked"); }
};

TEST_F(HybridSearch, AllThreeLegsFuseAndStayInTheRepository) {
  auto conn = common::Database::open_read_only(tmp_->path() / "snapshot.db");
  const json answer = search("app", "load_settings", 10, {.zoekt_base_url = zoekt_url(), .scip_conn = &conn});
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"query", "results", "total"}));
  EXPECT_EQ(answer["query"], "load_settings");
  const json& results = answer["results"];
  ASSERT_GE(results.size(), 1u);
  EXPECT_EQ(answer["total"], results.size());
  const json& top = results[0];
  EXPECT_EQ(keys(top), (std::vector<std::string>{"repo", "filePath", "startLine", "endLine", "symbolName",
                                                 "content", "score", "sources"}));
  EXPECT_EQ(top["repo"], "app");
  EXPECT_EQ(top["filePath"], "src/loader.py");
  EXPECT_EQ(top["sources"], json::array({"vector", "zoekt", "symbol"}));
  for (const json& hit : results) {
    EXPECT_EQ(hit["repo"], "app");
    EXPECT_NE(hit["filePath"], "web.py") << hit;  // zoekt's "r:app" also matched webapp
  }
  // The go window has no symbol: null, not "".
  bool saw_window = false;
  const json clamp = search("app", "clamp", 10);
  for (const json& hit : clamp["results"]) {
    if (hit["filePath"] == "src/util.go") {
      saw_window = true;
      EXPECT_TRUE(hit["symbolName"].is_null());
      EXPECT_EQ(hit["sources"], json::array({"vector"}));
    }
  }
  EXPECT_TRUE(saw_window) << clamp;
}

TEST_F(HybridSearch, MissingLegsGiveTheVectorAnswer) {
  const json plain = search("app", "load settings");
  for (const json& hit : plain["results"]) EXPECT_EQ(hit["sources"], json::array({"vector"}));
  // A zoekt server that is down, and a snapshot without symbol tables, change nothing.
  const std::string down = "http://127.0.0.1:1";
  common::Database empty = common::Database::open(tmp_->path() / "empty.db");
  EXPECT_EQ(search("app", "load settings", 10, {.zoekt_base_url = down, .scip_conn = &empty}), plain);
  // limit 0: no result, the legs still run; limit 100: at most 70.
  EXPECT_EQ(search("app", "load settings", 0)["results"], json::array());
  EXPECT_EQ(search("app", "load settings", 0)["total"], 0);
  EXPECT_LE(search("app", "load settings", 100, {.zoekt_base_url = zoekt_url()})["total"].get<int>(), 70);
}

TEST_F(HybridSearch, TheTextLegsServerFailsTheSearchOnlyWhereItsAnswerCannotBeRead) {
  // The text leg runs beside the vector leg; what its server answers counts
  // as it did when the legs ran one after the other.
  const json plain = search("app", "load settings");
  search_test::CannedServer server;
  server.answer(500, "{}");
  EXPECT_EQ(search("app", "load settings", 10, {.zoekt_base_url = server.url()}), plain);
  EXPECT_EQ(server.last_path(), "/api/search");
  server.answer(200, "no JSON", "text/plain");
  EXPECT_THROW(search("app", "load settings", 10, {.zoekt_base_url = server.url()}), search::JsonDecodeError);
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(HybridSearch, ATokenWithPunctuationKeepsTheTextLeg) {
  // Sent as a regular expression, "c++" made zoekt refuse the whole query and
  // the text leg was silently dropped. The line of docs/callers.txt (a file
  // without chunks) holds every word of the query.
  const json answer = search("app", "render_page output for c++ callers", 10, {.zoekt_base_url = zoekt_url()});
  bool text_hit = false;
  for (const json& hit : answer["results"]) {
    if (hit["filePath"] == "docs/callers.txt") {
      EXPECT_EQ(hit["sources"], json::array({"zoekt"}));
      EXPECT_EQ(hit["startLine"], 1);
      text_hit = true;
    }
  }
  EXPECT_TRUE(text_hit) << answer;
}

TEST_F(HybridSearch, TheVectorLegKeepsOnlyChunksThatShareAWordWithTheQuery) {
  // The nearest rows are re-ordered by the model's exact score: chunks that
  // hold no word of the query are no answer, whatever their cosine.
  const json answer = search("app", "clamp the value");
  ASSERT_EQ(answer["total"], 1) << answer;
  EXPECT_EQ(answer["results"][0]["filePath"], "src/util.go");
  EXPECT_EQ(search("app", "the of")["total"], 0);
}

TEST_F(HybridSearch, TestCodeRanksBelowTheCodeItTestsUnlessTheQueryAsksAboutTests) {
  auto paths = [](const json& answer) {
    std::vector<std::string> out;
    for (const json& hit : answer["results"]) out.push_back(hit["filePath"]);
    return out;
  };
  const std::vector<std::string> code_first{"kit/buffer.py", "kit/tests/test_buffer.py"};
  const std::vector<std::string> test_first{"kit/tests/test_buffer.py", "kit/buffer.py"};
  // Lower, not gone.
  EXPECT_EQ(paths(search("kit", "flush the buffer")), code_first);
  // "specs" is a word of no chunk: it changes no score, only the demotion.
  EXPECT_EQ(paths(search("kit", "specs that flush the buffer")), test_first);
}

TEST_F(HybridSearch, AHeaderThatOnlyDeclaresRanksBelowTheDefinition) {
  auto paths = [](const json& answer) {
    std::vector<std::string> out;
    for (const json& hit : answer["results"]) out.push_back(hit["filePath"]);
    return out;
  };
  // The prototype's comment holds every word of the question: lower, not gone.
  EXPECT_EQ(paths(search("clib", "trim the blanks at both ends of a string")),
            (std::vector<std::string>{"lib/trim.c", "lib/trim.h"}));
  // A header that defines keeps its place above a source file that says less.
  EXPECT_EQ(paths(search("clib", "count the span of the leading run of digits")),
            (std::vector<std::string>{"lib/digits.h", "lib/digits.c"}));
}

TEST(HeaderDeclarations, ACHeaderWithoutABodyOnlyDeclares) {
  struct Case {
    const char* path;
    const char* content;
    bool declares_only;
  };
  const Case cases[] = {
      {"inc/a.h", "# file: inc/a.h\n\nextern int f (int x);\n#define N 4\ntypedef struct s s_t;\n", true},
      {"inc/a.h", "# file: inc/a.h\n\n/* {x} */ int f (void); // {\n", true},
      {"inc/a.h", "# file: inc/a.h\n# in class: S\n\nint f (void);\n", true},
      {"inc/a.h", "# file: inc/a.h\n\nstruct s {\n  int x;\n};\n", false},
      {"inc/a.h", "# file: inc/a.h\n\nstatic inline int f (void) { return 0; }\n", false},
      // A header's name in the file line is no code; a comment left open ends it.
      {"inc/{.h", "# file: inc/{.h\n\nint f (void); /* {\n", true},
      {"src/a.c", "# file: src/a.c\n\nint f (int x);\n", false},
      {"src/a.hpp", "# file: src/a.hpp\n\nint f (int x);\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::only_declares(c.path, c.content), c.declares_only) << c.content;
}

TEST_F(HybridSearch, WithoutExactScoresTestCodeRanksLowerByCosine) {
  // A table of trevik-hash, which scores no texts: the test row matches the
  // query exactly, the code row only in part.
  TempDir root;
  SemanticStore source(configuration::lancedb_dir(data()));
  std::vector<VectorRow> rows;
  for (const auto& [path, file_rows] : source.rows_by_path("kit")) {
    if (path == "kit/render.py") continue;
    for (VectorRow row : file_rows) {
      row.content = path == "kit/buffer.py" ? "flush the buffer and drain it" : "flush the buffer";
      row.model_name = "trevik-hash";
      row.model_revision = "1";
      row.vector = embeddings::hash_embed(row.content);
      rows.push_back(std::move(row));
    }
  }
  SemanticStore(configuration::lancedb_dir(root.path())).overwrite("kit", rows, "");
  const json answer =
      json::parse(common::write_json(semantic_search("kit", "flush the buffer", 10, {.root = root.path()})));
  ASSERT_EQ(answer["total"], 2) << answer;
  EXPECT_EQ(answer["results"][0]["filePath"], "kit/buffer.py");
  EXPECT_EQ(answer["results"][1]["filePath"], "kit/tests/test_buffer.py");
}

TEST_F(HybridSearch, ARowThatRepeatsABetterRowOfItsFileIsLeftOut) {
  // A decorated definition and the definition it wraps are chunked apart:
  // the inner row repeats the outer one. A long definition is cut into
  // windows that carry its name: a window that touches or overlaps a better
  // one of the same name repeats it too. Rows of a file that only overlap
  // (windows of a whole file, or of two definitions), windows of one name
  // apart from each other, and rows of other files are all kept.
  TempDir root;
  SemanticStore source(configuration::lancedb_dir(data()));
  const VectorRow model_row = source.rows_by_path("kit").front().second.front();
  std::vector<VectorRow> rows;
  auto add = [&](std::string path, std::int64_t start, std::int64_t end, std::string symbol,
                 std::string content) {
    VectorRow row = model_row;
    row.file_path = std::move(path);
    row.start_line = start;
    row.end_line = end;
    row.symbol_name = std::move(symbol);
    row.content = std::move(content);
    row.model_name = "trevik-hash";
    row.model_revision = "1";
    row.vector = embeddings::hash_embed(row.content);
    rows.push_back(std::move(row));
  };
  add("kit/buffer.py", 1, 9, "flush", "flush the buffer");
  add("kit/buffer.py", 3, 9, "flush", "flush the buffer");                // nested: left out
  add("kit/buffer.py", 8, 14, "", "flush the buffer out");                // overlapping only
  add("kit/buffer.py", 10, 20, "flush", "flush the buffer again");        // next window: left out
  add("kit/buffer.py", 5, 12, "drain", "flush the buffer and drain it");  // another name
  add("kit/buffer.py", 40, 50, "flush", "flush the buffer once more");    // apart: kept
  add("kit/render.py", 3, 9, "flush", "flush the buffer to the page");
  SemanticStore(configuration::lancedb_dir(root.path())).overwrite("kit", rows, "");
  const json answer =
      json::parse(common::write_json(semantic_search("kit", "flush the buffer", 10, {.root = root.path()})));
  std::vector<std::string> spans;
  for (const json& hit : answer["results"]) {
    spans.push_back(hit["filePath"].get<std::string>() + ":" + std::to_string(hit["startLine"].get<int>()));
  }
  std::sort(spans.begin(), spans.end());
  EXPECT_EQ(spans, (std::vector<std::string>{"kit/buffer.py:1", "kit/buffer.py:40", "kit/buffer.py:5",
                                             "kit/buffer.py:8", "kit/render.py:3"}))
      << answer;
}

TEST_F(HybridSearch, NoTableRaisesBeforeAnyModelIsChosen) {
  auto model = std::make_shared<UntouchableModel>();
  EXPECT_EQ(raised_message<NoSemanticIndexError>([&] { search("ghost", "anything", 10, {.model = model}); },
                                                 "NoSemanticIndexError"),
            "no semantic index for ghost \u2014 run trevik reindex ghost");
  raised_message<configuration::InvalidValueError>([&] { search("../app", "x"); }, "InvalidValueError");
}

TEST_F(HybridSearch, AnotherConfiguredModelIsReportedAndTheIndexModelQueries) {
  const json expected = search("app", "load settings");
  auto model = std::make_shared<CountingModel>(embeddings::ModelSpec{"trevik-hash", "1", "query: ", ""});
  const json answer = search("app", "load settings", 10, {.model = model});
  EXPECT_EQ(
      answer["warning"],
      "configured embedding model trevik-hash@1 (prefixes 'query: '/'', content format 9) differs from the "
      "index's trevik-lexical@24 (prefixes ''/'', content format 9); queried with the index's \u2014 run "
      "trevik "
      "reindex app to migrate");
  EXPECT_TRUE(model->queries().empty());  // the configured model embedded nothing
  EXPECT_EQ(answer["results"], expected["results"]);
  EXPECT_EQ(keys(answer).back(), "warning");
}

TEST_F(HybridSearch, StoredIdentitiesDecideTheWarningAndTheQueryModel) {
  TempDir root;
  SemanticStore source(configuration::lancedb_dir(data()));
  SemanticStore store(configuration::lancedb_dir(root.path()));
  std::vector<VectorRow> rows;
  for (const auto& [path, file_rows] : source.rows_by_path("app"))
    rows.insert(rows.end(), file_rows.begin(), file_rows.end());
  const std::string state = source.model_state("app");
  auto with = [&](auto change, bool keep_state = true) {
    std::vector<VectorRow> out = rows;
    for (VectorRow& row : out) change(row);
    store.overwrite("app", out, keep_state ? state : "");
  };
  auto run = [&](embeddings::ModelPtr model = nullptr) {
    return json::parse(common::write_json(
        semantic_search("app", "load settings", 10, {.root = root.path(), .model = model})));
  };

  // Only the content format differs.
  with([](VectorRow& row) { row.content_format.reset(); });
  EXPECT_EQ(run()["warning"],
            "configured embedding model trevik-lexical@24 (prefixes ''/'', content format 9) differs from the "
            "index's "
            "trevik-lexical@24 (prefixes ''/'', content format 0); queried with the index's \u2014 run trevik "
            "reindex "
            "app to migrate");

  // The index's model has prefixes: its note follows the mismatch.
  with([](VectorRow& row) {
    row.query_prefix = "query: ";
    row.doc_prefix = "it's ";
  });
  EXPECT_EQ(
      run()["warning"],
      "configured embedding model trevik-lexical@24 (prefixes ''/'', content format 9) differs from the "
      "index's "
      "trevik-lexical@24 (prefixes 'query: '/\"it's \", content format 9); queried with the index's \u2014 "
      "run "
      "trevik reindex app to migrate; trevik-lexical is a lexical embedder: its prefixes 'query: '/\"it's \" "
      "only add their own words to every vector");

  // Equal identities: the model's own note alone.
  auto noted = std::make_shared<CountingModel>();
  noted->prefix_warning_ = "a note";
  with([](VectorRow& row) {
    row.model_name = "trevik-hash";
    row.model_revision = "1";
    row.vector = embeddings::hash_embed(row.content);
  });
  EXPECT_EQ(run(noted)["warning"], "a note");
  EXPECT_EQ(run(noted)["total"], run()["total"]);

  // A table of the learning model without its learnt state: refused.
  with([](VectorRow&) {}, false);
  EXPECT_EQ(raised_message<VectorTableError>([&] { run(); }, "VectorTableError"),
            "vector table 'app' is unreadable: it holds no learnt state of trevik-lexical@24");

  // A table of a model this build does not have: refused, never queried with another.
  with([](VectorRow& row) { row.model_name = "gone-model"; });
  raised_message<embeddings::EmbeddingModelUnavailableError>([&] { run(); },
                                                             "EmbeddingModelUnavailableError");
}

TEST(ZoektLexicalQuery, Cases) {
  struct Case {
    const char* query;
    const char* sent;
  };
  const Case cases[] = {
      {"how does the config loader parse files", "(config or loader or parse or files)"},
      {"parse config", "(parse or config)"},
      {"the loader", "the loader"},
      {"Parser", "Parser"},
      {"find sym:Parser", "find sym:Parser"},
      {"open file:main", "open file:main"},
      {"say \"hello world\"", "say \"hello world\""},
      {"call (parse config)", "call (parse config)"},
      {"fix Lang:go", "(fix or lang)"},
      {"", ""},
      {"  parse\u2003config  ", "(parse or config)"},
      // zoekt reads a bare term as a regular expression and a leading "-" as
      // a negation: punctuation inside a token is escaped.
      {"what does c++ name mangling do", "(c\\+\\+ or name or mangling)"},
      {"rm -rf the build folder", "(\\-rf or build or folder)"},
      {"where is $ref or obj.name read", "(\\$ref or obj\\.name or read)"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::zoekt_lexical_query(c.query), c.sent) << c.query;
}

TEST(TestPaths, QueriesThatAskAboutTests) {
  struct Case {
    const char* query;
    bool asks;
  };
  const Case cases[] = {
      {"where are the tests of the parser", true},
      {"testing the buffer", true},
      {"which spec covers parsing", true},
      {"shared fixtures of the client", true},
      {"mocking the clock", true},
      {"TestServer", true},
      {"test_flush", true},
      {"flush the buffer", false},
      {"latest version", false},
      {"contest entries", false},
      {"special characters", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::asks_about_tests(c.query), c.asks) << c.query;
}

TEST(ZoektSyntax, FieldNamesAtAWordStartQuotesAndParentheses) {
  struct Case {
    const char* query;
    bool matches;
  };
  const Case cases[] = {
      {"repo:trevik parser", true},
      {"find lang:go", true},
      {"say \"x\"", true},
      {"f(x)", true},
      {"a) b", true},
      {"x\tsym:y", true},
      {"plain words only", false},
      {"xlang:go", false},
      {"Repo:foo", false},
      {"main:foo", false},
      {"lang : go", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::uses_zoekt_syntax(c.query), c.matches) << c.query;
}

}  // namespace
}  // namespace trevik::semantic::testing
