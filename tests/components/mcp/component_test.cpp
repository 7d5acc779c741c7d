// The MCP component in process: the declaration table and its schemas,
// argument checking, the navigation tools on a published snapshot, index
// status and run state, snapshot connections and the blast radius.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/graph.hpp"
#include "interfaces/registry.hpp"
#include "fennick/fennick.hpp"
#include "interfaces/mcp.hpp"
#include "jobs/launch_record.hpp"
#include "query/scenario.hpp"
#include "support/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"
#include "symbols/symbols.hpp"

namespace trevik::mcp {
namespace {

using nlohmann::json;
using query::fixture::DataHome;

// The service and its connection cache are process-wide, so every test of
// the process shares one data directory.
DataHome& home() {
  static DataHome* shared = new DataHome();
  return *shared;
}

json to_json(const common::JsonValue& value) { return json::parse(common::write_json(value)); }

json call(std::string_view tool, const json& arguments) { return to_json(call_tool(tool, arguments)); }

class McpComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { home().ensure("demo", query::fixture::main_scenario()); }
  std::filesystem::path registry_path() const { return home().path() / "registry.db"; }
};

TEST_F(McpComponentTest, TableListsTheTenToolsInCatalogOrderWithObjectSchemas) {
  std::vector<std::string> names;
  std::vector<std::string> functions;
  for (const auto& tool : tools()) {
    names.push_back(tool.name);
    functions.push_back(tool.function);
    const json schema = to_json(input_schema(tool));
    EXPECT_EQ(schema["type"], "object") << tool.name;
    EXPECT_EQ(schema["properties"].size(), tool.params.size()) << tool.name;
    EXPECT_FALSE(description(tool).empty()) << tool.name;
    EXPECT_EQ(description(tool).find('\n'), std::string::npos);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"documentSymbols", "goToDefinition", "findReferences",
                                             "callHierarchy", "typeHierarchy", "getIndexStatus", "searchCode",
                                             "semanticSearch", "blastRadius", "indexRepo"}));
  EXPECT_EQ(functions, (std::vector<std::string>{"document_symbols", "go_to_definition", "find_references",
                                                 "call_hierarchy", "type_hierarchy", "get_index_status",
                                                 "search_code", "semantic_search_tool", "blast_radius_tool",
                                                 "index_repo_tool"}));

  const json semantic = to_json(input_schema(*find_tool("semanticSearch")));
  EXPECT_EQ(semantic["required"], json({"repo", "query"}));
  EXPECT_EQ(semantic["properties"]["limit"]["type"], "integer");
  EXPECT_EQ(semantic["properties"]["limit"]["default"], 10);
  const json status = to_json(input_schema(*find_tool("getIndexStatus")));
  EXPECT_EQ(status["required"], json({"repo"}));
  EXPECT_FALSE(status["properties"]["repo_path"].contains("default"));
  EXPECT_EQ(find_tool("indexRepo")->params[1].type, "Optional[bool]");
  EXPECT_EQ(find_tool("documentsymbols"), nullptr);
}

TEST_F(McpComponentTest, ArgumentsAreCheckedAgainstTheDeclarations) {
  struct Case {
    const char* label;
    const char* tool;
    json arguments;
    const char* message;
  };
  const Case cases[] = {
      {"two missing: the first in declaration order", "goToDefinition", json::object(),
       "missing required parameter 'repo'"},
      {"camel case key does not name the parameter", "blastRadius", {{"repo", "demo"}, {"symbolOrPackage", "x"}},
       "missing required parameter 'symbol_or_package'"},
      {"number for a string", "documentSymbols", {{"repo", "demo"}, {"path", 5}},
       "parameter 'path' must be a string"},
      {"null for a required parameter", "documentSymbols", {{"repo", nullptr}, {"path", "x"}},
       "parameter 'repo' must be a string"},
      {"numeric text for an integer", "semanticSearch", {{"repo", "demo"}, {"query", "q"}, {"limit", "3"}},
       "parameter 'limit' must be an integer"},
      {"text for a boolean", "indexRepo", {{"repo_path", "/x"}, {"scip", "no"}},
       "parameter 'scip' must be a boolean"},
      {"arguments not an object", "getIndexStatus", json::array(), "arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(test_support::raised_message<ToolArgumentError>([&] { call_tool(c.tool, c.arguments); },
                                                              "ToolArgumentError"),
              c.message);
  }
  EXPECT_EQ(test_support::raised_message<UnknownToolError>([] { call_tool("GoToDefinition", json::object()); },
                                                           "UnknownToolError"),
            "no such tool: GoToDefinition");
}

TEST_F(McpComponentTest, NavigationToolsAnswerWithRecordsAndFreshness) {
  // An extra key is ignored.
  const json outline = call("documentSymbols", {{"repo", "demo"}, {"path", "src/app.py"}, {"extra", true}});
  EXPECT_EQ(outline["path"], "src/app.py");
  ASSERT_TRUE(outline["entries"].is_array());
  ASSERT_FALSE(outline["entries"].empty());
  EXPECT_EQ(outline["entries"][0]["symbol"], query::fixture::GREETER);
  EXPECT_EQ(outline["entries"][0]["range"]["start"], json({{"line", 0}, {"character", 0}}));
  EXPECT_TRUE(outline["error"].is_null());
  EXPECT_EQ(outline["freshness"]["commit"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(outline["freshness"]["generation"], "gen-1");
  EXPECT_EQ(outline["freshness"]["freshness"], "fresh");
  EXPECT_EQ(outline["freshness"]["generatedAt"], "2026-12-14T05:06:07+00:00");

  const json syntax_outline = call("documentSymbols", {{"repo", "demo"}, {"path", "src/plain.py"}});
  ASSERT_FALSE(syntax_outline["entries"].empty());
  EXPECT_EQ(syntax_outline["entries"][0]["source"], "tree-sitter");
  EXPECT_EQ(syntax_outline["entries"][0]["positionEncoding"], "utf-8");

  const json definition = call("goToDefinition", {{"repo", "demo"}, {"symbol", "Greeter"}});
  EXPECT_EQ(definition["symbol"], query::fixture::GREETER);
  ASSERT_EQ(definition["locations"].size(), 1u);
  EXPECT_EQ(definition["locations"][0]["path"], "src/app.py");
  EXPECT_FALSE(definition["locations"][0].contains("source"));

  const json references = call("findReferences", {{"repo", "demo"}, {"symbol", query::fixture::HELPER}});
  EXPECT_FALSE(references["locations"].empty());
  const json types = call("typeHierarchy", {{"repo", "demo"}, {"symbol", query::fixture::CHILD}});
  EXPECT_FALSE(types["supertypes"].empty());
  const json calls = call("callHierarchy", {{"repo", "demo"}, {"symbol", query::fixture::HELPER}});
  EXPECT_TRUE(calls.contains("incoming") && calls.contains("outgoing"));
}

TEST_F(McpComponentTest, ToolFailuresAreTheSystemsOwnErrors) {
  EXPECT_THROW(call_tool("goToDefinition", {{"repo", "never-indexed"}, {"symbol", "x"}}),
               fennick::IndexNotFoundError);
  EXPECT_THROW(call_tool("goToDefinition", {{"repo", "demo"}, {"symbol", "NoSuchName"}}),
               symbols::SymbolNotFoundError);
  EXPECT_THROW(call_tool("documentSymbols", {{"repo", "../demo"}, {"path", "x"}}),
               configuration::InvalidValueError);
  EXPECT_THROW(call_tool("getIndexStatus", {{"repo", "Not A Slug"}}), configuration::InvalidValueError);
}

TEST_F(McpComponentTest, SnapshotConnectionsOnlyForPublishedSlugs) {
  EXPECT_EQ(scip_conn_or_none("never-indexed"), nullptr);
  EXPECT_EQ(scip_conn_or_none("../demo"), nullptr);
  EXPECT_EQ(scip_conn_or_none(""), nullptr);
  const auto conn = scip_conn_or_none("demo");
  ASSERT_NE(conn, nullptr);
  auto count = conn->prepare("SELECT COUNT(*) FROM documents");
  ASSERT_TRUE(count.step());
  EXPECT_GT(count.column_int(0), 0);
}

TEST_F(McpComponentTest, StatusOfAnUnregisteredSlugCreatesNoRegistry) {
  std::filesystem::remove(registry_path());
  const json status = to_json(get_index_status("never-indexed"));
  EXPECT_EQ(status["indexed"], false);
  EXPECT_EQ(status["freshness"]["freshness"], "unknown");
  EXPECT_TRUE(status["registry"].is_null());
  EXPECT_TRUE(status["indexing"].is_null());
  EXPECT_TRUE(status["capabilities"].is_null());
  EXPECT_EQ(to_json(indexing_fields("never-indexed", false)), json({{"indexing", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(registry_path()));
}

TEST_F(McpComponentTest, StatusComparesWithTheRegisteredWorkingCopy) {
  test_support::GitRepo repo;
  const std::string head = repo.commit_files({{"a.py", "x = 1\n"}});
  home().publish("fresh", query::fixture::main_scenario(), {.commit_sha = head});
  {
    registry::Registry reg(registry_path());
    reg.upsert("fresh", repo.root().string(), "python", head, registry::INDEXED_STATUS);
    reg.mark_tracked_files("fresh", 1);
  }
  json status = to_json(get_index_status("fresh"));
  EXPECT_EQ(status["indexed"], true);
  EXPECT_EQ(status["freshness"]["freshness"], "fresh");
  EXPECT_EQ(status["freshness"]["stale"], false);
  EXPECT_EQ(status["registry"]["status"], "indexed");
  EXPECT_EQ(status["registry"]["path"], repo.root().string());
  EXPECT_EQ(status["capabilities"]["references"], true);
  EXPECT_EQ(status["search"]["trackedFiles"], 1);
  EXPECT_TRUE(status["indexing"].is_null());

  repo.commit_files({{"b.py", "y = 2\n"}});
  status = to_json(get_index_status("fresh"));
  EXPECT_EQ(status["freshness"]["freshness"], "stale");
  EXPECT_EQ(status["freshness"]["stale"], true);
  // An explicit path wins over the registered one.
  test_support::TempDir elsewhere;
  status = to_json(call_tool("getIndexStatus", {{"repo", "fresh"}, {"repo_path", elsewhere.path().string()}}));
  EXPECT_EQ(status["freshness"]["freshness"], "unknown");

  // A launch record newer than the row: a run is starting.
  jobs::write_launch_record("fresh", configuration::index_log("fresh"));
  const json indexing = to_json(indexing_fields("fresh", true))["indexing"];
  EXPECT_EQ(indexing["state"], "starting");
  EXPECT_EQ(indexing["log"], configuration::index_log("fresh").string());
  EXPECT_EQ(to_json(get_index_status("fresh"))["indexing"]["state"], "starting");
}

// Graph rows written straight into the registry database's tables.
class BlastRadiusTest : public McpComponentTest {
 protected:
  void SetUp() override {
    McpComponentTest::SetUp();
    std::filesystem::remove(registry_path());
    graph::GraphStore(registry_path()).close();
    db_ = common::Database::open(registry_path());
    // demo's "python pkg" <- app "npm app" <- web "npm web" <- app (a cycle),
    // and an unowned package that depends on pkg.
    add_package(1, "demo", "python pkg");
    add_package(2, "app", "npm app");
    add_package(3, "web", "npm web");
    add_package(4, "", "npm outside");
    add_package(5, "other", "python other");
    add_edge(2, 1);
    add_edge(3, 2);
    add_edge(2, 3);
    add_edge(4, 1);
    add_edge(1, 5);
  }
  void add_package(int id, const char* repo, const char* name) {
    db_.prepare("INSERT INTO packages (id, repo, name) VALUES (?, ?, ?)").bind_all(id, repo, name).run();
  }
  void add_edge(int from, int to) {
    db_.prepare("INSERT INTO edges VALUES (?, ?)").bind_all(from, to).run();
  }
  common::Database db_;
};

TEST_F(BlastRadiusTest, DirectAndTransitiveDependentsOfAPackageOrASymbolsPackage) {
  const json expected_direct = json::array(
      {json{{"repo", nullptr}, {"package", "npm outside"}}, json{{"repo", "app"}, {"package", "npm app"}}});
  const json expected_transitive = json::array({json{{"repo", "web"}, {"package", "npm web"}}});
  for (const char* target : {"python pkg", "pkg", "Greeter"}) {
    SCOPED_TRACE(target);
    const json radius = call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", target}});
    EXPECT_EQ(radius["package"], "python pkg");
    EXPECT_EQ(radius["inGraph"], true);
    EXPECT_EQ(radius["direct"], expected_direct);
    EXPECT_EQ(radius["transitive"], expected_transitive);
    EXPECT_EQ(radius["repos"], json({"app", "web"}));
  }
  EXPECT_EQ(call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", "Greeter"}})["symbol"],
            query::fixture::GREETER);
  // Nothing depends on "python other" from demo's side of the graph.
  const json leaf = call("blastRadius", {{"repo", "other"}, {"symbol_or_package", "python other"}});
  EXPECT_EQ(leaf["direct"], json({{{"repo", "demo"}, {"package", "python pkg"}}}));
}

TEST_F(BlastRadiusTest, WithoutGraphTablesAPackageHasNoDependents) {
  db_.close();
  std::filesystem::remove(registry_path());
  const json radius = call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", "Greeter"}});
  EXPECT_EQ(radius["package"], "python pkg");
  EXPECT_EQ(radius["inGraph"], false);
  EXPECT_TRUE(radius["direct"].empty());
  EXPECT_FALSE(std::filesystem::exists(registry_path()));
}


// A stand-in `trevik` on PATH that records its arguments and where its
// standard streams go, then waits until the test releases it (or its folder
// is gone) and exits 3.
class SpawnTest : public McpComponentTest {
 protected:
  void SetUp() override {
    McpComponentTest::SetUp();
    const auto program = bin_.path() / "trevik";
    test_support::write_file(program,
                             "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > \"$FAKE_TREVIK_DIR/args\"\n"
                             "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                             "printf '%s\\n%s\\n' \"$in\" \"$out\" > \"$FAKE_TREVIK_DIR/fds\"\n"
                             "echo 'fake index run' >&2\n"
                             "while [ -d \"$FAKE_TREVIK_DIR\" ] && [ ! -e \"$FAKE_TREVIK_DIR/release\" ]; do\n"
                             "  sleep 0.05\n"
                             "done\n"
                             "exit 3\n");
    ::chmod(program.c_str(), 0755);
  }
  std::filesystem::path file(const char* name) const { return state_.path() / name; }
  // Waits (bounded) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  test_support::TempDir bin_;
  test_support::TempDir state_;
  test_support::ScopedEnv path_{"PATH", (bin_.path().string() + ":" + ::getenv("PATH")).c_str()};
  test_support::ScopedEnv dir_{"FAKE_TREVIK_DIR", state_.path().c_str()};
};

TEST_F(SpawnTest, RefusesWhatIsNoRepositoryAndStartsNothing) {
  test_support::TempDir plain;
  for (const std::string& path : {std::string(), plain.path().string()}) {
    SCOPED_TRACE(path);
    const json answer = to_json(spawn_index(path));
    ASSERT_TRUE(answer.contains("error"));
    EXPECT_EQ(answer.size(), 1u);
  }
  EXPECT_NE(to_json(spawn_index(plain.path().string()))["error"].get<std::string>().find("is not a git repository"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file("args")));
  EXPECT_THROW(call_tool("indexRepo", {{"repo_path", plain.path().string()}}), ToolError);
}

TEST_F(SpawnTest, StartsOneDetachedRunPerRepositoryAndReapsIt) {
  test_support::GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  const std::string slug = configuration::repo_slug(repo.root().filename().string());

  // Sixteen requests at once start exactly one run; the others see it starting.
  std::vector<json> answers(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = to_json(i % 2 ? spawn_index(repo.root().string(), {.semantic = false, .scip = true})
                                 : call_tool("indexRepo", {{"repo_path", repo.root().string()}, {"scip", true}}));
    });
  }
  for (auto& t : threads) t.join();
  int started = 0;
  int pid = 0;
  for (const auto& answer : answers) {
    if (answer.contains("started")) {
      ++started;
      pid = answer["pid"];
      EXPECT_EQ(answer["slug"], slug);
      EXPECT_EQ(answer["path"], repo.root().string());
      EXPECT_EQ(answer["log"], configuration::index_log(slug).string());
    } else {
      EXPECT_EQ(answer["alreadyRunning"], true) << answer;
      EXPECT_EQ(answer["state"], "starting");
    }
  }
  ASSERT_EQ(started, 1);
  ASSERT_TRUE(jobs::read_launch_record(slug).has_value());

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file("fds")); }));
  EXPECT_EQ(test_support::read_file(file("args")),
            "index\n" + repo.root().string() + "\n--slug\n" + slug + "\n--no-semantic\n--scip\n");
  EXPECT_EQ(test_support::read_file(file("fds")), "/dev/null\n" + configuration::index_log(slug).string() + "\n");
  EXPECT_EQ(to_json(indexing_fields(slug, false))["indexing"]["state"], "starting");
  EXPECT_EQ(to_json(indexing_fields(slug, false))["indexing"]["pid"], pid);

  // Once it ends before taking the lock, the run failed at startup; the
  // child is reaped at once, not left as a zombie.
  test_support::write_file(file("release"), "");
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
  const json indexing = to_json(indexing_fields(slug, false))["indexing"];
  EXPECT_EQ(indexing["state"], "failed-at-startup");
  EXPECT_EQ(indexing["exitCode"], 3);
  EXPECT_NE(test_support::read_file(configuration::index_log(slug)).find("fake index run"), std::string::npos);
}

TEST_F(SpawnTest, ARelativePathIsMadeAbsoluteOnce) {
  test_support::GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(repo.root().parent_path());
  const json answer = to_json(spawn_index(repo.root().filename().string(), {.semantic = true}));
  std::filesystem::current_path(old_cwd);
  ASSERT_EQ(answer["started"], true) << answer;
  EXPECT_EQ(answer["path"], repo.root().string());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file("fds")); }));
  EXPECT_NE(test_support::read_file(file("args")).find(repo.root().string() + "\n"), std::string::npos);
  EXPECT_NE(test_support::read_file(file("args")).find("--semantic\n"), std::string::npos);
  test_support::write_file(file("release"), "");
  const int pid = answer["pid"];
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace trevik::mcp
