#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"
#include "fennick/fennick.hpp"
#include "index_run_fixture.hpp"
#include "interfaces/configuration.hpp"
#include "jobs/build_lock.hpp"
#include "orvello/capture.hpp"
#include "query/service.hpp"
#include "semantic_double.hpp"
#include "support/paths.hpp"
#include "tamberlo/errors.hpp"
#include "tamberlo/publish.hpp"
#include "tamberlo/semantic_stage.hpp"
#include "zoekt_fixture.hpp"

namespace trevik::tamberlo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::GitRepo;
using test_support::read_file;
using test_support::write_file;

std::string git_config(const GitRepo& repo, const std::string& key) {
  return common::strip(repo.run_git({"config", "--get", key}).stdout_data);
}

// Waits until a fake program wrote its marker (its pid); returns the pid.
int wait_for_marker(const fs::path& marker) {
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    if (fs::exists(marker, ec)) {
      const std::string text = read_file(marker);
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no marker " << marker;
  return -1;
}

// Waits until `count` processes have written their line into `marker`.
void wait_for_marker_lines(const fs::path& marker, std::size_t count) {
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    if (fs::exists(marker, ec)) {
      const std::string text = read_file(marker);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "fewer than " << count << " lines in " << marker;
}

// True once the process has ended: gone, or a zombie waiting for init.
bool ended(int pid) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    if (text.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A git in front of the real one that appends its arguments, one line per
// command, to the file returned.
fs::path log_git_commands(FakeBin& fake) {
  const std::optional<fs::path> git = common::which("git");
  if (!git) throw std::runtime_error("git is not on PATH");
  const fs::path log = fake.path() / "log";
  fake.add("git", "echo \"$*\" >> '" + log.string() + "'\nexec '" + git->string() + "' \"$@\"");
  return log;
}

// A zoekt-git-index in front of the real one: runs `before` (a shell
// snippet), then the real program with the same arguments.
void wrap_zoekt(FakeBin& fake, const std::string& before) {
  fake.add("zoekt-git-index",
           before + "\nexec '" + (test_support::bin_dir() / "zoekt-git-index").string() + "' \"$@\"");
}

TEST_F(IndexRunTest, TypeScriptProjectPublishesScipAndSyntaxDataAndReindexReusesAndRetires) {
  GitRepo repo;
  write_typescript_project(repo);
  const std::string head = repo.head();

  EXPECT_EQ(index(repo.root(), {.slug = "webapp"}), "webapp");
  EXPECT_EQ(err_, "");
  const std::string first = current("webapp");
  EXPECT_TRUE(std::regex_match(first, std::regex("index-" + head + "-[0-9a-f]{32}\\.db"))) << first;
  EXPECT_EQ(test_support::entry_names(snapshot_dir("webapp")),
            (std::vector<std::string>{"current", first, detail::metadata_name(first)}));

  // Metadata, facts row and registry describe one version.
  const auto metadata =
      nlohmann::json::parse(read_file(snapshot_dir("webapp") / detail::metadata_name(first)));
  EXPECT_EQ(metadata["commit_sha"], head);
  EXPECT_EQ(first, "index-" + head + "-" + metadata["generation"].get<std::string>() + ".db");
  EXPECT_EQ(fact("webapp", "generation"), metadata["generation"]);
  EXPECT_EQ(fact("webapp", "commit_sha"), head);
  EXPECT_EQ(fact("webapp", "source_hash"), metadata["source_hash"]);
  EXPECT_EQ(fact("webapp", "published_at"), metadata["published_at"]);
  EXPECT_EQ(fact("webapp", "scip_state"), "available");
  const auto stored = row("webapp");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "indexed");
  EXPECT_EQ(stored->commit_sha, head);
  EXPECT_EQ(stored->path, repo.root().string());
  EXPECT_EQ(stored->language, "typescript");
  EXPECT_EQ(stored->scip_state, "available");
  EXPECT_EQ(stored->status_reason, std::nullopt);
  EXPECT_EQ(stored->tracked_files, 4);
  EXPECT_EQ(stored->semantic_indexed_at, std::nullopt);

  {
    // The query layer answers a definition from SCIP data and a Go file's
    // outline from syntax data.
    fennick::IndexConnectionCache cache(data());
    query::QueryService service(cache);
    const auto definition = service.resolve_definition("webapp", "greet");
    ASSERT_EQ(definition.locations.size(), 1u);
    EXPECT_EQ(definition.locations[0].path, "src/greet.ts");
    const auto outline = service.get_document_symbols("webapp", "tools/helper.go");
    ASSERT_TRUE(outline.entries);
    std::vector<std::string> names;
    for (const auto& entry : *outline.entries) names.push_back(entry.displayName.value_or(""));
    EXPECT_EQ(names, (std::vector<std::string>{"tools", "Helper"}));
  }
  EXPECT_TRUE(fs::is_regular_file(data() / ".zoekt" / "webapp_v16.00000.zoekt"));
  EXPECT_EQ(git_config(repo, "zoekt.name"), "webapp");
  EXPECT_TRUE(scratch_left().empty());

  // Mark the Go file's published rows: the next run must copy them, not parse again.
  {
    auto db = common::Database::open(snapshot_dir("webapp") / first, common::Database::Mode::ReadWrite);
    db.exec("UPDATE syntax_symbols SET name = 'ReusedHelper' WHERE file_path = 'tools/helper.go'");
  }
  EXPECT_EQ(index(repo.root(), {.slug = "webapp", .scip = false}), "webapp");
  const std::string second = current("webapp");
  EXPECT_NE(second, first);
  EXPECT_EQ(test_support::entry_names(snapshot_dir("webapp")),
            (std::vector<std::string>{"current", second, detail::metadata_name(second)}));
  auto db = common::Database::open_read_only(snapshot_dir("webapp") / second);
  auto select = db.prepare("SELECT count(*) FROM syntax_symbols WHERE name = 'ReusedHelper'");
  ASSERT_TRUE(select.step());
  EXPECT_GE(select.column_int(0), 1);
  EXPECT_EQ(fact("webapp", "scip_state"), "disabled");
  EXPECT_GE(row("webapp")->last_indexed, stored->last_indexed);
  EXPECT_FALSE(row("webapp")->scip_enabled);  // the explicit choice persists
}

// Every row of every table of a snapshot file, as text, with the schema;
// the facts row without the run's own generation and time.
std::vector<std::string> snapshot_rows(const fs::path& db_path) {
  auto db = common::Database::open_read_only(db_path);
  std::vector<std::string> rows;
  std::vector<std::string> tables;
  auto schema = db.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (schema.step()) {
    rows.push_back(schema.column_text(0) + " " + schema.column_text(1) + ": " +
                   (schema.is_null(2) ? "" : schema.column_text(2)));
    if (schema.column_text(0) == "table") tables.push_back(schema.column_text(1));
  }
  for (const std::string& table : tables) {
    auto select =
        db.prepare(table == "trevik_snapshot"
                       ? "SELECT format_version, commit_sha, source_hash, scip_state, scip_outlines, "
                         "scip_definitions, scip_references, scip_calls, scip_types, syntax_counts "
                         "FROM trevik_snapshot"
                       : "SELECT rowid, * FROM " + table + " ORDER BY rowid");
    while (select.step()) {
      std::string line = table;
      for (int i = 0; i < select.column_count(); ++i)
        line += "|" + (select.is_null(i) ? std::string("NULL") : select.column_text(i));
      rows.push_back(std::move(line));
    }
  }
  return rows;
}

// An unchanged reindex with SCIP on copies the snapshot finished from the
// same kept output and syntax rows instead of merging again; what it
// publishes is what the long way publishes.
TEST_F(IndexRunTest, UnchangedScipReindexPublishesWhatTheLongWayWould) {
  GitRepo repo;
  write_typescript_project(repo);
  const fs::path kept = configuration::scip_output_cache("webapp");
  EXPECT_EQ(index(repo.root(), {.slug = "webapp"}), "webapp");
  const std::string first = current("webapp");
  ASSERT_TRUE(fs::exists(kept / "published"));

  EXPECT_EQ(index(repo.root(), {.slug = "webapp"}), "webapp");
  const std::string shortcut = current("webapp");
  ASSERT_NE(shortcut, first);
  const auto shortcut_rows = snapshot_rows(snapshot_dir("webapp") / shortcut);
  EXPECT_EQ(fact("webapp", "generation"), shortcut.substr(shortcut.size() - 35, 32));

  // Without the record the run merges again, from the same kept output.
  fs::remove(kept / "published");
  EXPECT_EQ(index(repo.root(), {.slug = "webapp"}), "webapp");
  const std::string long_way = current("webapp");
  EXPECT_EQ(snapshot_rows(snapshot_dir("webapp") / long_way), shortcut_rows);
  EXPECT_GT(shortcut_rows.size(), 50u);
  EXPECT_EQ(err_, "");

  // The shortcut copies: a mark in a converter row of the snapshot it
  // stands on is carried forward (a merge would not have it).
  {
    auto db = common::Database::open(snapshot_dir("webapp") / long_way, common::Database::Mode::ReadWrite);
    db.exec("UPDATE documents SET relative_path = relative_path || '.marked'");
  }
  EXPECT_EQ(index(repo.root(), {.slug = "webapp"}), "webapp");
  auto db = common::Database::open_read_only(snapshot_dir("webapp") / current("webapp"));
  auto marked = db.prepare("SELECT count(*) FROM documents WHERE relative_path LIKE '%.marked'");
  ASSERT_TRUE(marked.step());
  EXPECT_GT(marked.column_int(0), 0);

  // A run after a --no-scip one, whose snapshot has no converter rows,
  // takes the long way.
  EXPECT_EQ(index(repo.root(), {.slug = "webapp", .scip = false}), "webapp");
  auto without_facts = [](std::vector<std::string> rows) {
    std::erase_if(rows, [](const std::string& row) { return row.starts_with("trevik_snapshot|"); });
    return rows;
  };
  const auto syntax_rows = without_facts(snapshot_rows(snapshot_dir("webapp") / current("webapp")));
  EXPECT_EQ(index(repo.root(), {.slug = "webapp", .scip = true}), "webapp");
  EXPECT_EQ(snapshot_rows(snapshot_dir("webapp") / current("webapp")), shortcut_rows);

  // The syntax rows of the SCIP snapshot an unchanged tree stands on are
  // the run's own also when the indexer, another one now, fails: the
  // syntax snapshot published then is the one a --no-scip run publishes.
  fake_.add("scip-typescript", "[ \"$1\" = --version ] && echo 9.9.9 && exit 0\nexit 1");
  err_.clear();
  EXPECT_EQ(index(repo.root(), {.slug = "webapp", .scip = true}), "webapp");
  EXPECT_EQ(row("webapp")->status, "degraded");
  EXPECT_EQ(fact("webapp", "scip_state"), "failed");
  EXPECT_EQ(without_facts(snapshot_rows(snapshot_dir("webapp") / current("webapp"))), syntax_rows);
}

TEST_F(IndexRunTest, TreeWithoutAScipLanguageIsIndexedFromSyntaxAlone) {
  GitRepo repo;
  repo.commit_files(
      {{"src/util.c", "int add(int a, int b) { return a + b; }\n"},
       {"src/widget.cpp", "namespace ui {\nclass Widget {\n public:\n  int size() const;\n};\n}\n"},
       {"src/widget.h", "#pragma once\nint add(int a, int b);\n"}});
  // A relative path with a trailing separator names the same repository.
  const fs::path cwd = fs::current_path();
  fs::current_path(repo.root().parent_path());
  const std::string slug = index(repo.root().filename().string() + "/");
  fs::current_path(cwd);
  EXPECT_EQ(slug, configuration::repo_slug(repo.root().filename().string()));
  EXPECT_EQ(row(slug)->path, repo.root().string());
  EXPECT_EQ(row(slug)->status, "indexed");
  EXPECT_EQ(row(slug)->language, "unknown");
  EXPECT_EQ(row(slug)->main_language, "c");  // one .c and one .cpp: the first name
  EXPECT_EQ(row(slug)->scip_state, "unsupported");
  EXPECT_EQ(fact(slug, "scip_state"), "unsupported");
  fennick::IndexConnectionCache cache(data());
  query::QueryService service(cache);
  const auto outline = service.get_document_symbols(slug, "src/util.c");
  ASSERT_TRUE(outline.entries);
  ASSERT_EQ(outline.entries->size(), 1u);
  EXPECT_EQ(outline.entries->front().displayName, "add");
}

// The published snapshot is checked while the capture runs; a snapshot
// damaged where the reuse decision never reads (declaration pages past the
// first) is neither copied forward nor reused, and the run still publishes
// every declaration.
TEST_F(IndexRunTest, DamagedPublishedSnapshotIsBuiltAgainWithoutReuse) {
  GitRepo repo;
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "def function_" + std::to_string(i) + "():\n    pass\n";
  repo.commit_files({{"many.py", many}, {"notes.md", "notes\n"}});
  const std::string slug = index(repo.root(), {.scip = false});
  const fs::path published = snapshot_dir(slug) / current(slug);
  auto symbols = [&] {
    fennick::IndexConnectionCache cache(data());
    query::QueryService service(cache);
    const auto outline = service.get_document_symbols(slug, "many.py");
    return outline.entries ? outline.entries->size() : 0u;
  };
  ASSERT_EQ(symbols(), 2000u);

  std::vector<std::int64_t> pages;
  std::int64_t page_size = 0;
  {
    auto db = common::Database::open_read_only(published);
    auto size = db.prepare("PRAGMA page_size");
    ASSERT_TRUE(size.step());
    page_size = size.column_int(0);
    // The first leaf stays: the reuse decision reads the lowest row id.
    auto stmt = db.prepare(
        "SELECT pageno FROM dbstat WHERE name = 'syntax_symbols' AND pagetype = 'leaf' "
        "ORDER BY path LIMIT -1 OFFSET 1");
    while (stmt.step()) pages.push_back(stmt.column_int(0));
  }
  ASSERT_GT(pages.size(), 10u);
  std::string bytes = read_file(published);
  for (const std::int64_t page : pages) bytes.replace((page - 1) * page_size, page_size, page_size, '\xff');
  write_file(published, bytes);

  index(repo.root(), {.scip = false});
  EXPECT_NE(snapshot_dir(slug) / current(slug), published);
  EXPECT_EQ(row(slug)->status, "indexed");
  EXPECT_EQ(symbols(), 2000u);
  EXPECT_NE(err_.find("warning: previous snapshot cannot be read, building without reuse: "),
            std::string::npos)
      << err_;
}

TEST_F(IndexRunTest, ScipFailuresDegradeAndAWatchRunAtTheSameCommitSkipsTheIndexer) {
  GitRepo repo;
  write_typescript_project(repo, /*indexed=*/false);
  const std::string head = repo.head();
  EXPECT_EQ(index(repo.root(), {.slug = "notsconfig"}), "notsconfig");
  auto stored = row("notsconfig");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "degraded");
  EXPECT_EQ(stored->scip_state, "failed");
  EXPECT_EQ(stored->scip_failed_at_sha, head);
  ASSERT_TRUE(stored->scip_failure_reason);
  // The reason is the line that says why; the whole output is kept.
  EXPECT_EQ(
      stored->scip_failure_reason->rfind("scip-typescript index failed: error: no files got indexed", 0), 0u)
      << *stored->scip_failure_reason;
  EXPECT_NE(stored->scip_failure_stderr.value_or("").find(
                "scip-typescript index failed (scip-typescript index --output "),
            std::string::npos);
  EXPECT_EQ(stored->status_reason, stored->scip_failure_reason);
  EXPECT_NE(stored->scip_failure_stderr.value_or("").find("no files got indexed"), std::string::npos);
  // The reason's own full stop is not doubled.
  ASSERT_TRUE(stored->scip_failure_reason->ends_with("."));
  EXPECT_EQ(err_, "warning: notsconfig: SCIP enrichment failed — " +
                      stored->scip_failure_reason->substr(0, stored->scip_failure_reason->size() - 1) +
                      ". The syntax baseline and search were still published (exit-0 degraded).\n");
  EXPECT_EQ(fact("notsconfig", "scip_state"), "failed");
  EXPECT_FALSE(current("notsconfig").empty());

  // A watch run at the same commit starts no indexer.
  fake_.add("scip-typescript", "[ \"$1\" = --version ] && exit 0\necho started >> '" +
                                   (home_ / "indexer.log").string() + "'\nexit 1");
  EXPECT_EQ(index(repo.root(), {.slug = "notsconfig", .watch = true}), "notsconfig");
  EXPECT_FALSE(fs::exists(home_ / "indexer.log"));
  EXPECT_EQ(err_, "note: notsconfig: SCIP skipped — the previous attempt (failed) failed at this commit (" +
                      *stored->scip_failure_reason +
                      "). Syntax and search were refreshed; force a SCIP retry with: trevik index " +
                      repo.root().string() + " --scip\n");
  EXPECT_EQ(row("notsconfig")->status, "degraded");
  EXPECT_EQ(row("notsconfig")->status_reason, stored->scip_failure_reason);
  EXPECT_EQ(row("notsconfig")->scip_failed_at_sha, head);
  EXPECT_EQ(fact("notsconfig", "scip_state"), "failed");

  // A new commit retries.
  const std::string next = repo.commit_files({{"src/extra.ts", "export const x = 1;\n"}});
  EXPECT_EQ(index(repo.root(), {.slug = "notsconfig", .watch = true}), "notsconfig");
  EXPECT_EQ(read_file(home_ / "indexer.log"), "started\n");
  EXPECT_EQ(row("notsconfig")->scip_failed_at_sha, next);

  // A Java project: no scip-java on this machine.
  GitRepo java;
  java.commit_files({{"src/App.java", "class App {\n  int run() { return 1; }\n}\n"},
                     {"src/Broken.java", "class Broken {\n  void f( {\n}\n"}});
  EXPECT_EQ(index(java.root(), {.slug = "javaapp"}), "javaapp");
  const auto java_row = row("javaapp");
  EXPECT_EQ(java_row->status, "degraded");  // outweighs the syntax gap
  EXPECT_EQ(java_row->scip_state, "unavailable");
  EXPECT_EQ(java_row->status_reason, "scip-java index failed: scip-java not found on PATH — run setup.sh");
  EXPECT_EQ(java_row->scip_failed_at_sha, java.head());
  EXPECT_EQ(err_,
            "warning: javaapp: SCIP enrichment unavailable — scip-java index failed: scip-java not found on "
            "PATH — run setup.sh. The syntax baseline and search were still published (exit-0 degraded).\n");
  EXPECT_EQ(fact("javaapp", "scip_state"), "unavailable");
}

TEST_F(IndexRunTest, RequiredStageFailurePublishesNothingAndRecordsTheFailure) {
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}, {"b.py", "def b():\n    pass\n"}});
  index(repo.root(), {.slug = "py", .scip = false});
  const std::string live = current("py");
  const auto names_before = test_support::entry_names(snapshot_dir("py"));

  {
    // No zoekt-git-index on PATH.
    test_support::ScopedEnv path("PATH", (fake_.path().string() + ":/usr/bin:/bin").c_str());
    const std::string message = index_failing<IndexingError>(repo.root(), {.slug = "py"});
    EXPECT_EQ(message, "zoekt-git-index failed: zoekt-git-index not found on PATH — run setup.sh");
  }
  EXPECT_EQ(current("py"), live);
  EXPECT_EQ(test_support::entry_names(snapshot_dir("py")), names_before);
  auto failed = row("py");
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->status_reason,
            "zoekt-git-index failed: zoekt-git-index not found on PATH — run setup.sh");
  EXPECT_EQ(failed->status_origin, "failed-hard");
  EXPECT_TRUE(scratch_left().empty());

  // A tracked file edited between capture and validation, by the SCIP
  // indexer, whose stage runs in between.
  fake_.add("scip-python",
            "printf 'def a():\\n    return 2\\n' > '" + (repo.root() / "a.py").string() + "'\nexit 1");
  IndexingError* caught = nullptr;
  ::testing::internal::CaptureStderr();
  try {
    index_repo(repo.root(), {.slug = "py", .scip = true, .semantic = false});
  } catch (IndexingError& e) {
    caught = &e;
    EXPECT_EQ(e.type_name(), "IndexingError");
    try {
      std::rethrow_exception(e.cause());
    } catch (const orvello::SourceChangedError& cause) {
      EXPECT_EQ(std::string(e.what()), cause.what());
    } catch (...) {
      ADD_FAILURE() << "cause is not SourceChangedError";
    }
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(caught, nullptr);
  EXPECT_EQ(current("py"), live);
  EXPECT_EQ(test_support::entry_names(snapshot_dir("py")), names_before);
  EXPECT_EQ(row("py")->status, "failed");
  EXPECT_TRUE(scratch_left().empty());
}

// With no stage reading the sources after the syntax build, they are
// validated while the build finishes: a file edited as the build reads it
// still fails the run, and nothing is published.
TEST_F(IndexRunTest, SourceEditedDuringTheSyntaxBuildFailsARunWithoutLaterReaders) {
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}});
  bool edited = false;
  const std::string message = index_failing<IndexingError>(
      repo.root(), {.slug = "edited",
                    .scip = false,
                    .semantic = false,
                    .on_progress = [&](std::string_view stage, std::int64_t, std::int64_t total) {
                      // The build's one file, just before it reads it.
                      if (stage != "parsing files" || total == 0 || edited) return;
                      test_support::write_file(repo.root() / "a.py", "def a():\n    return 2\n");
                      edited = true;
                    }});
  EXPECT_TRUE(edited);
  EXPECT_EQ(message, "tracked sources changed since capture in " + repo.root().string());
  EXPECT_EQ(current("edited"), "");
  // The snapshot, finished while the sources were validated, was made ready
  // for publication beside the pointer: it goes with the failed run.
  if (fs::exists(snapshot_dir("edited"))) {
    EXPECT_EQ(test_support::entry_names(snapshot_dir("edited")), std::vector<std::string>{});
  }
  EXPECT_EQ(row("edited")->status, "failed");
  EXPECT_TRUE(scratch_left().empty());
}

TEST_F(IndexRunTest, ShardStageOutcomeCountsAtItsPlaceInTheOrder) {
  // The shard build runs beside the capture; when both fail, the capture's
  // error is the run's, and a capture failure hides the shard stage's
  // coverage warning. The run ends only after the shard stage has.
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}, {"gone.py", "def g():\n    pass\n"}});
  index(repo.root(), {.slug = "order", .scip = false});
  const std::string live = current("order");
  fs::remove(repo.root() / "gone.py");  // still tracked: the capture cannot read it
  const fs::path ended_marker = home_ / "zoekt-ended";
  struct Case {
    std::string label;
    std::string zoekt_end;  // how the fake indexer ends
  };
  const std::vector<Case> cases = {
      {"zoekt_fails_too", "echo 'shard write failed' >&2; exit 3"},
      {"zoekt_short_of_files", "echo 'attempting to index 0 total files' >&2; exit 0"},
  };
  for (const auto& c : cases) {
    fs::remove(ended_marker);
    fake_.add("zoekt-git-index", "sleep 0.3\ntouch '" + ended_marker.string() + "'\n" + c.zoekt_end);
    const std::string message = index_failing<IndexingError>(repo.root(), {.slug = "order"});
    EXPECT_EQ(message, "tracked file disappeared: gone.py") << c.label;
    EXPECT_EQ(err_, "") << c.label;
    EXPECT_TRUE(fs::exists(ended_marker)) << c.label;
    EXPECT_EQ(row("order")->status, "failed") << c.label;
    EXPECT_EQ(row("order")->status_reason, "tracked file disappeared: gone.py") << c.label;
    EXPECT_EQ(current("order"), live) << c.label;
    EXPECT_TRUE(scratch_left().empty()) << c.label;
  }

  // With the capture sound again, the shard stage's outcome is the run's.
  repo.run_git({"rm", "-q", "gone.py"});
  repo.commit("drop gone.py");
  fake_.add("zoekt-git-index", "echo 'shard write failed' >&2; exit 3");
  EXPECT_EQ(index_failing<IndexingError>(repo.root(), {.slug = "order"}).rfind("zoekt-git-index failed (", 0),
            0u);
  // The recorded reason is the line that says why, not the command header.
  EXPECT_EQ(row("order")->status_reason, "zoekt-git-index failed: shard write failed");
  fake_.add("zoekt-git-index", "echo 'attempting to index 0 total files' >&2");
  index(repo.root(), {.slug = "order"});
  EXPECT_EQ(err_,
            "warning: order indexed 0 of 1 git-tracked files — 1 left out for no known reason (besides 0 "
            "binary and 0 over 2 MiB, skipped on purpose); searchCode results will be incomplete.\n");

  // A binary file explains the shortfall it makes, and only that one, each
  // commit having its count made afresh: after the indexer, or beside it
  // while a count is kept from an earlier shortfall. A count the indexer
  // does not need drops the kept one, so that the next run counts after it.
  const fs::path kept_counts = configuration::shard_build_cache("order") / "coverage";
  const struct {
    std::string file;
    std::string content;
    std::string indexed;
    std::string warning;
    bool counts_kept;
  } shortfalls[] = {
      {"logo.bin", std::string("\0\1\2", 3), "1", "", true},
      {"notes.txt", "notes\n", "1",
       "warning: order indexed 1 of 3 git-tracked files — 1 left out for no known reason (besides 1 "
       "binary and 0 over 2 MiB, skipped on purpose); searchCode results will be incomplete.\n",
       true},
      {"more.txt", "more\n", "4", "", false},
      {"last.txt", "last\n", "4", "", true},
      {"after.txt", "after\n", "6", "", false},
  };
  for (const auto& c : shortfalls) {
    repo.commit_files({{c.file, c.content}});
    fake_.add("zoekt-git-index", "echo 'attempting to index " + c.indexed + " total files' >&2");
    index(repo.root(), {.slug = "order"});
    EXPECT_EQ(err_, c.warning) << c.file;
    EXPECT_EQ(fs::exists(kept_counts), c.counts_kept) << c.file;
  }

  // An indexer that tells its own counts is taken at its word even while
  // counts are kept from git: the count made beside it is dropped with them,
  // so later runs read no file through git.
  repo.commit_files({{"extra.bin", std::string("\0\3", 2)}});
  fake_.add("zoekt-git-index", "echo 'attempting to index 6 total files' >&2");
  index(repo.root(), {.slug = "order"});
  EXPECT_EQ(err_, "");
  ASSERT_TRUE(fs::exists(kept_counts));
  repo.commit_files({{"plain.txt", "plain\n"}});
  fake_.add("zoekt-git-index",
            "echo 'attempting to index 6 total files' >&2\n"
            "echo 'skipped 2 files: 0 over the size limit, 2 binary, 0 unreadable' >&2");
  index(repo.root(), {.slug = "order"});
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(fs::exists(kept_counts));
}

// The indexer's own counts are taken with the binary files staged since
// HEAD, which its tree never held: counted beside the indexer on a slug's
// first run (nothing recorded yet, so the indexer runs for certain) and
// after it on a later run the record no longer vouches for.
TEST_F(IndexRunTest, BinaryFilesStagedSinceHeadExplainTheIndexersShortfallOnEveryRun) {
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}, {"logo.bin", std::string("\0\1", 2)}});
  repo.write("staged.bin", std::string("\0\2", 2));
  repo.run_git({"add", "staged.bin"});
  const struct {
    const char* label;
    const char* file;  // committed before the run, when given
  } runs[] = {{"first run", nullptr}, {"after a commit", "b.py"}};
  for (const auto& c : runs) {
    if (c.file) repo.commit_files({{c.file, "def b():\n    pass\n"}});
    EXPECT_EQ(fs::exists(configuration::shard_build_cache("staged") / "inputs"), c.file != nullptr)
        << c.label;
    index(repo.root(), {.slug = "staged", .scip = false});
    EXPECT_EQ(err_, "") << c.label;
    EXPECT_EQ(row("staged")->status, "indexed") << c.label;
  }
  // A text file staged since HEAD, which the indexer never saw either, is a
  // shortfall: text search finds it once it is committed.
  repo.write("late.txt", "late\n");
  repo.run_git({"add", "late.txt"});
  index(repo.root(), {.slug = "staged", .scip = false});
  EXPECT_EQ(err_,
            "warning: staged indexed 2 of 5 git-tracked files — 1 staged but not committed, which text search "
            "finds once committed (besides 2 binary and 0 over 2 MiB, skipped on purpose); searchCode results "
            "will be incomplete.\n");
}

// The index file is read without git; git lists it only where that read
// cannot stand for its listing (here a split index, which git must merge
// with its shared file), and a listing git gave stands for the index file it
// listed until that file changes. Every run counts what git would.
TEST_F(IndexRunTest, TheIndexIsListedThroughGitOnlyWhenItsFileIsNotReadAsGitWould) {
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}});
  FakeBin fake;
  const fs::path log = log_git_commands(fake);
  const PathFirst path(fake.path());
  auto listed = [&] {
    const std::string text = fs::exists(log) ? read_file(log) : "";
    fs::remove(log);
    return text.find(" ls-files --stage -z") != std::string::npos;
  };
  const struct {
    const char* label;
    std::function<void()> change;
    bool listed;
    std::int64_t tracked;
  } runs[] = {
      {"first run", [] {}, false, 1},
      {"a file staged",
       [&] {
         repo.write("b.py", "x = 1\n");
         repo.run_git({"add", "b.py"});
       },
       false, 2},
      {"staged, then committed", [&] { repo.run_git({"commit", "-qm", "b"}); }, false, 2},
      {"a file removed", [&] { repo.run_git({"rm", "-q", "--cached", "b.py"}); }, false, 1},
      {"the index split", [&] { repo.run_git({"update-index", "--split-index"}); }, true, 1},
      {"unchanged", [] {}, false, 1},
      {"a file staged in the split index",
       [&] {
         repo.write("c.py", "x = 2\n");
         repo.run_git({"add", "c.py"});
       },
       true, 2},
      {"the index whole again", [&] { repo.run_git({"update-index", "--no-split-index"}); }, false, 2},
  };
  for (const auto& run : runs) {
    run.change();
    listed();
    index(repo.root(), {.slug = "listed", .scip = false, .semantic = false});
    EXPECT_EQ(listed(), run.listed) << run.label;
    EXPECT_EQ(row("listed")->tracked_files, run.tracked) << run.label;
    EXPECT_EQ(row("listed")->status, "indexed") << run.label;
  }
}

// HEAD's commit is read from the branch's own file where the repository's
// files plainly make it a work tree git answers for; else it is asked of git
// only when a file that decides git's answer changed since git last gave
// it: the HEAD file or the settings, and the branch it names or the packed
// references unless the branch's own file names its commit. Each run
// records the commit git names.
TEST_F(IndexRunTest, HeadIsAskedOfGitOnlyWhenWhatDecidesItChanged) {
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}});
  FakeBin fake;
  const fs::path log = log_git_commands(fake);
  const PathFirst path(fake.path());
  auto asked = [&] {
    const std::string text = fs::exists(log) ? read_file(log) : "";
    fs::remove(log);
    return text.find(" rev-parse --is-inside-work-tree --is-bare-repository --show-prefix HEAD") != std::string::npos;
  };
  const struct {
    const char* label;
    std::function<void()> change;
    bool asked;
  } runs[] = {
      {"first run", [] {}, false},
      {"after the name pin", [] {}, false},
      {"a commit", [&] { repo.commit_files({{"b.py", "x = 1\n"}}); }, false},
      {"the branch moved back", [&] { repo.run_git({"update-ref", "HEAD", "HEAD~1"}); }, false},
      {"another branch at the same commit", [&] { repo.run_git({"checkout", "-q", "-b", "side"}); }, false},
      {"HEAD detached", [&] { repo.run_git({"checkout", "-q", "--detach"}); }, true},
      {"unchanged, detached", [] {}, false},
      {"back on the branch, its reference packed",
       [&] {
         repo.run_git({"checkout", "-q", "side"});
         repo.run_git({"pack-refs", "--all"});
       },
       true},
      {"unchanged, packed", [] {}, false},
      {"a commit over the packed reference", [&] { repo.commit_files({{"c.py", "y = 2\n"}}); }, false},
      {"the work tree named in the settings",
       [&] { repo.run_git({"config", "core.worktree", repo.root().string()}); }, true},
      {"unchanged, named", [] {}, false},
      {"another commit", [&] { repo.commit_files({{"d.py", "z = 3\n"}}); }, false},
      {"a setting changed", [&] { repo.run_git({"config", "trevik.test", "1"}); }, true},
      {"the work tree no longer named", [&] { repo.run_git({"config", "--unset", "core.worktree"}); }, false},
  };
  for (const auto& run : runs) {
    run.change();
    asked();
    index(repo.root(), {.slug = "head", .scip = false, .semantic = false});
    EXPECT_EQ(asked(), run.asked) << run.label;
    EXPECT_EQ(row("head")->commit_sha, repo.head()) << run.label;
    EXPECT_EQ(row("head")->status, "indexed") << run.label;
  }
}

// A slug's first run asks git for the binary files staged since HEAD only
// once the indexer fell short of the tracked files: an indexer that accounts
// for every file (the binary one of HEAD skipped on purpose) needs no count.
TEST_F(IndexRunTest, AFirstRunCountsTheBinaryFilesStagedSinceHeadOnlyWhenTheIndexerFallsShort) {
  FakeBin fake;
  const fs::path log = log_git_commands(fake);
  const PathFirst path(fake.path());
  const struct {
    const char* slug;
    bool staged_binary;
    bool counted;
  } runs[] = {{"as-committed", false, false}, {"binary-staged", true, true}};
  for (const auto& c : runs) {
    SCOPED_TRACE(c.slug);
    GitRepo repo;
    repo.commit_files({{"a.py", "def a():\n    pass\n"}, {"logo.bin", std::string("\0\1", 2)}});
    if (c.staged_binary) {
      repo.write("staged.bin", std::string("\0\2", 2));
      repo.run_git({"add", "staged.bin"});
    }
    fs::remove(log);
    index(repo.root(), {.slug = c.slug, .scip = false});
    EXPECT_EQ(err_, "");
    EXPECT_EQ(row(c.slug)->status, "indexed");
    EXPECT_EQ(read_file(log).find(" diff-index ") != std::string::npos, c.counted);
  }
}

TEST_F(IndexRunTest, FailureAfterTheFlipLeavesTheNewSnapshotLiveAndRetirementFailureOnlyWarns) {
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}});
  index(repo.root(), {.slug = "late", .scip = false});
  const std::string old = current("late");
  {
    auto db = common::Database::open(data() / "registry.db", common::Database::Mode::ReadWrite);
    db.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON repos WHEN NEW.status IN ('indexed', 'partial', 'degraded') "
        "BEGIN SELECT RAISE(ABORT, 'registry is read-only today'); END");
  }
  const std::string message = index_failing<IndexingError>(repo.root(), {.slug = "late"});
  const std::string now = current("late");
  EXPECT_NE(now, old);
  EXPECT_EQ(message, "registry is read-only today — the navigation snapshot is already live (" + now +
                         "); recording its registry state failed");
  EXPECT_TRUE(fs::exists(snapshot_dir("late") / old));  // not retired on this path
  EXPECT_EQ(row("late")->status, "failed");
  EXPECT_EQ(row("late")->status_reason, message);
  {
    auto db = common::Database::open(data() / "registry.db", common::Database::Mode::ReadWrite);
    db.exec("DROP TRIGGER refuse");
  }

  // A superseded "database" that cannot be deleted: the run still succeeds.
  fs::create_directories(snapshot_dir("late") / "index-0000.db" / "inside");
  EXPECT_EQ(index(repo.root(), {.slug = "late"}), "late");
  EXPECT_EQ(err_.rfind("warning: retiring superseded snapshots for late failed — ", 0), 0u) << err_;
  EXPECT_NE(err_.find(". The new snapshot is live and recorded; the next successful index cleans them up.\n"),
            std::string::npos);
  EXPECT_EQ(row("late")->status, "indexed");
  EXPECT_TRUE(fs::exists(snapshot_dir("late") / old));  // after the undeletable entry in path order
}

TEST_F(IndexRunTest, KilledOrInterruptedRunLeavesThePreviousSnapshotLive) {
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}});
  index(repo.root(), {.slug = "victim", .scip = false});
  const std::string live = current("victim");
  const fs::path marker = home_ / "marker";
  // The zoekt step leaves a temporary shard behind, reports its pid and hangs.
  const fs::path stale = data() / ".zoekt" / "victim_v16.00000.zoekt.Ab12Cd.tmp";
  fake_.add("zoekt-git-index", "echo partial > '" + stale.string() + "'\necho $$ > '" + marker.string() +
                                   ".tmp'\nmv '" + marker.string() + ".tmp' '" + marker.string() +
                                   "'\nexec sleep 60");
  const auto check_previous_live = [&] {
    EXPECT_EQ(current("victim"), live);
    fennick::IndexConnectionCache cache(data());
    query::QueryService service(cache);
    const auto outline = service.get_document_symbols("victim", "a.py");
    ASSERT_TRUE(outline.entries);
    EXPECT_EQ(outline.entries->size(), 1u);
    EXPECT_FALSE(jobs::lock_state("victim").held);
  };

  {
    SCOPED_TRACE("kill -9");
    auto driver = start_driver(repo.root(), {"--slug", "victim", "--no-scip"}, "killed");
    const int child = wait_for_marker(marker);
    ::kill(-driver.pid(), SIGKILL);
    ::kill(child, SIGKILL);
    EXPECT_EQ(finish_driver(driver, "killed").status, -SIGKILL);
    check_previous_live();
    // The mark, committed without waiting for the disk, outlives the process,
    // and the registry it was written to is whole.
    EXPECT_EQ(row("victim")->status, "indexing");
    // The run's first record kept the commit whose snapshot is still served.
    EXPECT_EQ(row("victim")->commit_sha, repo.head());
    {
      auto db = common::Database::open(data() / "registry.db", common::Database::Mode::ReadOnly);
      auto check = db.prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check.step());
      EXPECT_EQ(check.column_text(0), "ok");
    }
    EXPECT_EQ(scratch_left().size(), 1u);  // kill -9 leaves the scratch directory behind
    for (const std::string& name : scratch_left()) fs::remove_all(tmp_ / name);
  }
  {
    SCOPED_TRACE("SIGINT");
    fs::remove(marker);
    auto driver = start_driver(repo.root(), {"--slug", "victim", "--no-scip"}, "interrupted");
    const int child = wait_for_marker(marker);
    ASSERT_TRUE(driver.send_signal(SIGINT));
    const ProgramRun run = finish_driver(driver, "interrupted");
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(run.out, "");
    check_previous_live();
    EXPECT_TRUE(scratch_left().empty());
    EXPECT_TRUE(ended(child));
  }

  // The next run succeeds, sweeps the stranded temporary shard and retires
  // an orphan database of an earlier failed run.
  fs::remove(fake_.path() / "zoekt-git-index");
  write_file(snapshot_dir("victim") / ("index-" + repo.head() + "-orphan.db"), "partial");
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_EQ(index(repo.root(), {.slug = "victim"}), "victim");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(
      test_support::entry_names(snapshot_dir("victim")),
      (std::vector<std::string>{"current", current("victim"), detail::metadata_name(current("victim"))}));
}

TEST_F(IndexRunTest, RunsOfTwoSlugsProceedTogetherAndASecondRunOfOneSlugIsRefused) {
  GitRepo one, two;
  one.commit_files({{"one.py", "def one():\n    pass\n"}});
  two.commit_files({{"two.py", "def two():\n    pass\n"}});
  const fs::path marker = home_ / "marker";
  const fs::path release = home_ / "release";
  // The zoekt step waits for the test's word, so both runs hold their locks
  // however long the third run takes to start (bounded at 60 s).
  wrap_zoekt(fake_, "echo $$ >> '" + marker.string() + "'\nfor i in $(seq 3000); do [ -e '" +
                        release.string() + "' ] && break; sleep 0.02; done");
  auto first = start_driver(one.root(), {"--slug", "one", "--no-scip"}, "first");
  auto other = start_driver(two.root(), {"--slug", "two", "--no-scip"}, "other");
  // Both runs are in their zoekt step, so both hold their locks.
  wait_for_marker_lines(marker, 2);
  auto again = start_driver(one.root(), {"--slug", "one", "--no-scip"}, "again");
  const ProgramRun refused = finish_driver(again, "again");
  std::ofstream(release).put('\n');
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_EQ(refused.err.rfind("BuildLockHeld: ", 0), 0u) << refused.err;
  const ProgramRun a = finish_driver(first, "first");
  const ProgramRun b = finish_driver(other, "other");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "indexed one\n");
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "indexed two\n");
  EXPECT_TRUE(fs::exists(data() / ".zoekt" / "one_v16.00000.zoekt"));
  EXPECT_TRUE(fs::exists(data() / ".zoekt" / "two_v16.00000.zoekt"));
  EXPECT_EQ(row("one")->status, "indexed");
  EXPECT_EQ(row("two")->status, "indexed");

  // The stand-in web server over the shard folder finds a committed line of
  // each repository under its own name only.
  zoekt_test::Server server(data() / ".zoekt");
  EXPECT_EQ(zoekt_test::hit_lines(server.search("r:one def").body), std::vector<std::string>{"one.py:1"});
  EXPECT_EQ(zoekt_test::hit_lines(server.search("r:two def").body), std::vector<std::string>{"two.py:1"});
}

// A file the semantic stage wants a tree for but the syntax build never
// parses (here one under an ignored directory) is chunked from its bytes
// during the run and reaches the finish half with the handed-over ones.
TEST_F(IndexRunTest, SemanticFilesTheSyntaxBuildSkipsAreChunkedFromSource) {
  semantic_ = true;
  GitRepo repo;
  const std::string generated = "def generated():\n    pass\n";
  repo.commit_files({{"a.py", "def a():\n    pass\n"}, {"build/gen.py", generated}});
  test_support::SemanticDouble double_index;
  test_support::ScopedSemanticIndex registered(&double_index);
  double_index.inputs = {
      {"a.py", repo.root() / "a.py", common::sha256_hex("def a():\n    pass\n"), "python"},
      {"build/gen.py", repo.root() / "build" / "gen.py", common::sha256_hex(generated), "python"}};
  index(repo.root(), {.slug = "skipped", .scip = false});
  EXPECT_EQ(err_, "semantic: 3 chunks from 2 files\n");

  std::map<std::string, test_support::ChunkCall> calls = double_index.chunk_calls_by_path();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls.at("a.py").had_tree);
  EXPECT_FALSE(calls.at("build/gen.py").had_tree);
  EXPECT_EQ(calls.at("build/gen.py").text, generated);
  EXPECT_EQ(double_index.finished_with.size(), 2u);
  EXPECT_EQ(double_index.finished_with.at("build/gen.py"),
            (std::vector<std::string>{common::sha256_hex(generated), common::sha256_hex(generated)}));
}

TEST_F(IndexRunTest, SemanticStageReportsWithoutChangingTheRun) {
  semantic_ = true;
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}, {"b.py", "def b():\n    pass\n"}});
  test_support::SemanticDouble double_index;
  double_index.inputs = {
      {"a.py", repo.root() / "a.py", common::sha256_hex("def a():\n    pass\n"), "python"},
      {"b.py", repo.root() / "b.py", common::sha256_hex("def b():\n    pass\n"), "python"}};
  const std::string report = "semantic: 3 chunks from 2 files\n";

  // A chunking error in a file the syntax build hands over (a first run
  // parses every file): one warning after the zoekt step, no finish, no
  // stamp.
  {
    test_support::ScopedSemanticIndex registered(&double_index);
    double_index.chunk_error_on = "a.py";
    EXPECT_EQ(index(repo.root(), {.slug = "sem", .scip = false}), "sem");
    EXPECT_EQ(err_, std::string(SEMANTIC_FAILED_PREFIX) + "chunker broke on a.py\n");
    EXPECT_EQ(double_index.finish_calls, 0);
    EXPECT_EQ(row("sem")->semantic_indexed_at, std::nullopt);
    EXPECT_EQ(row("sem")->status, "indexed");
    double_index.chunk_error_on.reset();
  }

  // No semantic index in this build: one skip line, nothing stamped.
  EXPECT_EQ(index(repo.root(), {.slug = "sem"}), "sem");
  EXPECT_EQ(err_, std::string(SEMANTIC_SKIP_LINE) + "\n");
  EXPECT_EQ(row("sem")->status, "indexed");
  EXPECT_EQ(row("sem")->semantic_indexed_at, std::nullopt);

  test_support::ScopedSemanticIndex registered(&double_index);
  // The finish half meets the missing extra: the skip line, no stamp.
  double_index.finish_error = [] { throw interfaces::SemanticExtraMissingError("install the vector store"); };
  EXPECT_EQ(index(repo.root(), {.slug = "sem"}), "sem");
  EXPECT_EQ(err_, "semantic indexing skipped — install the vector store\n");
  EXPECT_EQ(row("sem")->semantic_indexed_at, std::nullopt);

  // Success: the report and the stamp.
  double_index.finish_error = nullptr;
  EXPECT_EQ(index(repo.root(), {.slug = "sem"}), "sem");
  EXPECT_EQ(err_, report);
  EXPECT_NE(row("sem")->semantic_indexed_at, std::nullopt);
  ASSERT_NE(double_index.last_options.manifest, nullptr);

  // semantic=false: no call at all.
  const int prepares = double_index.prepare_calls;
  semantic_ = false;
  EXPECT_EQ(index(repo.root(), {.slug = "sem"}), "sem");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(double_index.prepare_calls, prepares);
}

// The snapshot is finished while the semantic stage runs, but the sources
// are validated only once that stage is done reading them: a file edited as
// the stage writes its table fails the run, and the finished snapshot goes
// with it.
TEST_F(IndexRunTest, SourceEditedDuringTheSemanticStageFailsTheRunAndPublishesNothing) {
  semantic_ = true;
  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}});
  test_support::SemanticDouble double_index;
  double_index.inputs = {
      {"a.py", repo.root() / "a.py", common::sha256_hex("def a():\n    pass\n"), "python"}};
  test_support::ScopedSemanticIndex registered(&double_index);
  EXPECT_EQ(index(repo.root(), {.slug = "late", .scip = false}), "late");
  const std::string live = current("late");
  repo.commit_files({{"b.py", "def b():\n    pass\n"}});
  double_index.finish_error = [&] { test_support::write_file(repo.root() / "b.py", "def b():\n    return 2\n"); };
  const std::string message = index_failing<IndexingError>(repo.root(), {.slug = "late", .scip = false});
  EXPECT_EQ(message, "tracked sources changed since capture in " + repo.root().string());
  EXPECT_EQ(double_index.publish_calls, 2);
  EXPECT_EQ(current("late"), live);
  EXPECT_EQ(row("late")->status, "failed");
  EXPECT_TRUE(scratch_left().empty());
  const auto snapshots = test_support::entry_names(snapshot_dir("late"));
  EXPECT_EQ(std::count_if(snapshots.begin(), snapshots.end(),
                          [](const std::string& name) { return name.ends_with(".db"); }),
            1);
}

TEST_F(IndexRunTest, SetupFailuresKeepTheirTypeAndWriteNothingBeforeTheFirstRecord) {
  test_support::TempDir plain("trevik-plain-");
  // Nor the registry made meanwhile under another name.
  const auto expect_no_registry = [&] {
    EXPECT_FALSE(fs::exists(data() / "registry.db"));
    for (const auto& entry : fs::directory_iterator(data()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".registry")) << entry.path();
  };
  index_failing<NotAGitRepositoryError>(plain.path(), {.slug = "plain"});
  expect_no_registry();
  GitRepo empty;
  const std::string message = index_failing<IndexingError>(empty.root(), {.slug = "empty"});
  EXPECT_NE(message.find("has no commits yet"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(data() / "registry.db"));

  GitRepo repo;
  repo.commit_files({{"a.py", "def a():\n    pass\n"}});
  // The registry is made while the lock is taken: a lock held elsewhere
  // leaves none of it.
  const auto lock = jobs::build_lock("held");
  index_failing<jobs::BuildLockHeld>(repo.root(), {.slug = "held"});
  expect_no_registry();
  index_failing<configuration::InvalidValueError>(repo.root(), {.slug = "..."});

  // An existing registry is opened while HEAD is read, yet HEAD's error
  // still comes first; the registry's own error follows once HEAD passed.
  const std::string garbage(64, 'x');
  test_support::write_file(data() / "registry.db", garbage);
  index_failing<NotAGitRepositoryError>(plain.path(), {.slug = "plain"});
  const std::string opening = index_failing<common::SqliteError>(repo.root(), {.slug = "reg"});
  EXPECT_NE(opening.find("not a database"), std::string::npos) << opening;
  EXPECT_EQ(test_support::read_file(data() / "registry.db"), garbage);

  // The capture starts while the registry is opened and checked: a run
  // whose setup fails then prints none of its warnings, records no stat
  // cache and leaves no scratch folder; the next run prints the warning
  // once, at the capture's place.
  repo.write("bad\xff.py", "y = 2\n");
  repo.add_all();
  repo.commit("a name that is not UTF-8");
  index_failing<common::SqliteError>(repo.root(), {.slug = "reg"});
  EXPECT_EQ(err_, "");
  const fs::path stat_cache = configuration::capture_stat_cache("reg", std::nullopt);
  EXPECT_FALSE(fs::exists(stat_cache));
  EXPECT_TRUE(scratch_left().empty());
  fs::remove(data() / "registry.db");
  index(repo.root(), {.slug = "reg"});
  EXPECT_EQ(err_, "warning: skipping tracked path that is not valid UTF-8: 'bad\\xff.py'\n");
  EXPECT_TRUE(fs::exists(stat_cache));
}

}  // namespace
}  // namespace trevik::tamberlo::testing
