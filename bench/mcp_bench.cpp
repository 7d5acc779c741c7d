// tools/call round trips through the MCP SDK client against trevik-mcp, on
// the 100,000-symbol snapshot of query_bench (documentSymbols,
// goToDefinition), getIndexStatus against a registered working copy, and
// semanticSearch on a repository indexed with its semantic index.
// Run: build with -DTREVIK_BENCH=ON, then build-*/bench/mcp_bench
// [iterations]. Needs node and the npm packages of package.json.
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/json_writer.hpp"
#include "common/process.hpp"
#include "interfaces/registry.hpp"
#include "large_snapshot.hpp"
#include "query/snapshot_fixture.hpp"
#include "support/temp_repo.hpp"

// Prepares two repositories under one data home, describes the calls as JSON cases and leaves the
// timing to a Node script. The optional first argument is handed on as text, without being parsed
// here.
int main(int argc, char** argv) {
  using namespace trevik;
  query::fixture::DataHome home;
  std::cout << "publishing the 100,000-symbol snapshot ..." << std::endl;
  test_support::GitRepo repo;
  // The commit is real so that the snapshot, the registry entry and the checkout's HEAD all carry
  // the same hash. The snapshot's rows come from `large_snapshot()`, not from this one file.
  const std::string head = repo.commit_files({{"pkg/mod0500.py", "class Cls42:\n    pass\n"}});
  home.publish("large", bench::large_snapshot(), {.commit_sha = head});
  {
    // The inner scope destroys the registry object before any child process starts.
    registry::Registry reg(home.path() / "registry.db");
    reg.upsert("large", repo.root().string(), "python", head, registry::INDEXED_STATUS);
  }

  // Each case holds a label, a tool name and its arguments, and some add an iteration count of
  // their own. The expected entries follow from the snapshot: 100 classes in pkg/mod0500.py and 20
  // declarations in plain/f050.py. Both goToDefinition cases aim at the same class, once by its
  // SCIP symbol and once by its qualified name.
  common::JsonArray cases{
      common::JsonObject{
          {"label", "documentSymbols (SCIP file, 100 entries)"},
          {"name", "documentSymbols"},
          {"arguments", common::JsonObject{{"repo", "large"}, {"path", bench::large_path(500)}}}},
      common::JsonObject{{"label", "documentSymbols (syntax file, 20 entries)"},
                         {"name", "documentSymbols"},
                         {"arguments", common::JsonObject{{"repo", "large"}, {"path", "plain/f050.py"}}}},
      common::JsonObject{
          {"label", "goToDefinition (full SCIP symbol)"},
          {"name", "goToDefinition"},
          {"arguments", common::JsonObject{{"repo", "large"}, {"symbol", bench::large_symbol(500, 42)}}}},
      common::JsonObject{{"label", "goToDefinition (dotted name)"},
                         {"name", "goToDefinition"},
                         {"arguments", common::JsonObject{{"repo", "large"}, {"symbol", "mod0500.Cls42"}}}},
      common::JsonObject{{"label", "getIndexStatus (with git HEAD check)"},
                         {"name", "getIndexStatus"},
                         {"arguments", common::JsonObject{{"repo", "large"}}},
                         {"iterations", 100}},
  };
  // A repository of 200 Python files (2,000 functions) indexed by the real
  // trevik with its semantic index, for semanticSearch.
  std::cout << "indexing a repository with its semantic index ..." << std::endl;
  // Declared outside the block below so that the checkout still exists while the Node script runs.
  test_support::GitRepo semantic_repo;
  {
    std::vector<std::pair<std::string, std::string>> files;
    for (int f = 0; f < 200; ++f) {
      std::string text;
      for (int d = 0; d < 10; ++d) {
        // File and function number together make each name unique, as in "load_settings_12_7". The
        // docstring carries only the file number, so the ten functions of a file differ by name
        // alone.
        const std::string name = "load_settings_" + std::to_string(f) + "_" + std::to_string(d);
        text += "def " + name + "(path):\n    \"\"\"Reads the configuration file of part " +
                std::to_string(f) +
                ".\"\"\"\n    with open(path) as handle:\n        return handle.read().split()\n\n";
      }
      files.emplace_back("pkg/mod" + std::to_string(f) + ".py", text);
    }
    semantic_repo.commit_files(files);
    // `TREVIK_HOME` points at the data home that already holds "large", so both repositories are
    // found in one place. Putting the build's folder first on PATH makes its programs win over
    // installed ones. Only SCIP is switched off; the semantic index is left on because the last
    // case needs it.
    const auto indexed =
        common::run_process({TREVIK_BENCH_BIN_DIR "/trevik", "index", semantic_repo.root().string(),
                             "--no-scip", "--slug", "semantic"},
                            {.env = {{"TREVIK_HOME", home.path().string()},
                                     {"PATH", std::string(TREVIK_BENCH_BIN_DIR) + ":" + std::getenv("PATH")}},
                             .timeout = std::chrono::minutes(10)});
    // Stops before any measurement, since the semanticSearch case would have no index to query.
    if (indexed.returncode != 0) {
      std::cerr << "trevik index failed: " << indexed.stderr_data << std::endl;
      return 1;
    }
  }
  // Added only after indexing has succeeded; "semantic" must match the `--slug` given above.
  cases.emplace_back(common::JsonObject{
      {"label", "semanticSearch (2,000 functions)"},
      {"name", "semanticSearch"},
      {"arguments", common::JsonObject{{"repo", "semantic"}, {"query", "parse the configuration file"}}},
      {"iterations", 100}});

  // The cases travel as one JSON string in the environment. Without a command-line argument the
  // iteration variable gets `nullopt` instead of a number. Output is not captured, so `result`
  // serves only for its exit code.
  const auto result = common::run_process(
      {"node", TREVIK_BENCH_SOURCE_DIR "/mcp_bench.mjs"},
      {.cwd = std::filesystem::path(TREVIK_BENCH_SOURCE_DIR),
       .env = {{"TREVIK_BIN_DIR", TREVIK_BENCH_BIN_DIR},
               {"MCP_BENCH_CASES", common::write_json(common::JsonValue(std::move(cases)))},
               {"MCP_BENCH_ITERATIONS", argc > 1 ? std::optional<std::string>(argv[1]) : std::nullopt}},
       .capture_stdout = false,
       .capture_stderr = false});
  // A failure of the Node script thus becomes the exit status of the benchmark.
  return result.returncode;
}
