#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "components/registry/registry_database.hpp"
#include "interfaces/registry.hpp"
#include "support/temp_repo.hpp"

namespace trevik::registry {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The stored text of one column of one row, read over a connection of its own.
std::optional<std::string> raw_column(const fs::path& db, const std::string& column,
                                      const std::string& slug) {
  auto conn = common::Database::open_read_only(db);
  auto st = conn.prepare("SELECT " + column + " FROM repos WHERE slug = ?1");
  st.bind(1, slug);
  if (!st.step()) return std::nullopt;
  return st.column_optional_text(0);
}

// Returns once the UTC clock reads later than `t`, so that the next stamp
// is strictly later.
void wait_for_clock_after(common::TimePoint t) {
  while (common::now_utc() <= t) std::this_thread::yield();
}

class RegistryTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir / "data/registry.db";
};

TEST_F(RegistryTest, OpensANewDatabaseInWalModeAndStartsEmpty) {
  Registry registry(path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(registry.get("app"), std::nullopt);
  EXPECT_TRUE(registry.list().empty());
  auto conn = common::Database::open_read_only(path);
  auto st = conn.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "wal");
}

// A registry made under another name stands alone in its file (in WAL mode,
// no journal beside it) and reads as one the open made; a stale journal at
// that name is not replayed into it; installing it keeps a registry that is
// there already.
TEST_F(RegistryTest, APreparedRegistryIsCompleteInItsFileAndInstalledOnlyWhereNoneIs) {
  const fs::path prepared = dir / "data/.prepared";
  fs::create_directories(prepared.parent_path());
  // What a killed attempt may leave: a hot journal would roll garbage in.
  test_support::write_file(prepared, std::string(8192, 'x'));
  test_support::write_file(fs::path(prepared.string() + "-journal"), std::string(4096, 'y'));
  create_registry_file(prepared);
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    EXPECT_FALSE(fs::exists(prepared.string() + suffix)) << suffix;
  install_registry_file(prepared, path);
  EXPECT_FALSE(fs::exists(prepared));
  {
    auto conn = common::Database::open_read_only(path);
    auto st = conn.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "wal");
  }
  Registry registry(path);
  EXPECT_TRUE(registry.list().empty());
  registry.upsert("app", "/src/app", "python", std::string("abc"), INDEXED_STATUS,
                  {.main_language = std::string("Python")});
  EXPECT_EQ(registry.get("app")->main_language, "Python");
  registry.close();

  // Another one prepared meanwhile leaves the installed registry as it is.
  create_registry_file(prepared);
  install_registry_file(prepared, path);
  EXPECT_FALSE(fs::exists(prepared));
  EXPECT_EQ(Registry(path).get("app")->commit_sha, "abc");
}

// A registry deleted without its WAL (which every close leaves) is not
// brought back by the WAL's pages over a prepared one: the registry starts
// empty, as the open that creates it makes it.
TEST_F(RegistryTest, APreparedRegistryIsNotInstalledOverAStaleWal) {
  {
    Registry old(path);
    old.upsert("gone", "/src/gone", "python", std::string("abc"), INDEXED_STATUS);
    old.close();
  }
  ASSERT_TRUE(fs::exists(path.string() + "-wal"));
  fs::remove(path);
  fs::remove(path.string() + "-shm");
  const fs::path prepared = dir / "data/.prepared";
  create_registry_file(prepared);
  install_registry_file(prepared, path);
  EXPECT_FALSE(fs::exists(prepared));
  Registry registry(path);
  EXPECT_TRUE(registry.list().empty());
  registry.upsert("app", "/src/app", "python", std::string("def"), INDEXED_STATUS,
                  {.main_language = std::string("Python")});
  EXPECT_EQ(registry.get("app")->main_language, "Python");
}

TEST_F(RegistryTest, UpsertCreatesARowWithTheGivenValuesAndDefaults) {
  Registry registry(path);
  const common::TimePoint before = common::now_utc();
  registry.upsert("app", "/src/app", "python", std::nullopt, INDEXING_STATUS,
                  {.scheme_override = "App",
                   .semantic_include = {"gen/", "vendor/caf\u00e9 \"x\"/"},
                   .language_override = "python",
                   .scip_enabled = false});
  const auto row = registry.get("app");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (RegisteredRepo{.slug = "app",
                                  .path = "/src/app",
                                  .language = "python",
                                  .status = "indexing",
                                  .last_indexed = row->last_indexed,
                                  .scip_enabled = false,
                                  .semantic_include = {"gen/", "vendor/caf\u00e9 \"x\"/"},
                                  .scheme_override = "App",
                                  .language_override = "python"}));
  EXPECT_GE(row->last_indexed, before);
  EXPECT_LE(row->last_indexed, common::now_utc());
  // Stored as ISO-8601 UTC text with its offset.
  const auto stored = raw_column(path, "last_indexed", "app");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ends_with("+00:00")) << *stored;
  EXPECT_EQ(common::parse_iso8601(*stored), row->last_indexed);

  registry.upsert("plain", "/src/plain", UNKNOWN_LANGUAGE, "abc", INDEXED_STATUS);
  const auto plain = registry.get("plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->scip_enabled);
  EXPECT_TRUE(plain->semantic_include.empty());
  EXPECT_EQ(plain->commit_sha, "abc");
  EXPECT_EQ(plain->language, "unknown");
}

TEST_F(RegistryTest, UpsertReplacesTheRowButKeepsTheStageRecordWhenNoneIsGiven) {
  Registry registry(path);
  const ScipStageFields failed{.state = SCIP_FAILED,
                               .failure_reason = "scip-python exited 1",
                               .failure_stderr = "Traceback\nline 2\n",
                               .failed_at_sha = "c1"};
  registry.upsert(
      "app", "/old/app", "python", "c1", DEGRADED_STATUS,
      {.semantic_include = {"gen/"}, .status_reason = "scip-python exited 1", .scip_stage = failed});
  registry.mark_tracked_files("app", 42);
  registry.mark_semantic_indexed("app");
  registry.set_semantic_declined("app", true);
  const auto first = registry.get("app");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->semantic_indexed_at);
  EXPECT_EQ(*first, (RegisteredRepo{.slug = "app",
                                    .path = "/old/app",
                                    .language = "python",
                                    .status = "degraded",
                                    .commit_sha = "c1",
                                    .last_indexed = first->last_indexed,
                                    .semantic_indexed_at = first->semantic_indexed_at,
                                    .semantic_declined = true,
                                    .semantic_include = {"gen/"},
                                    .scip_state = "failed",
                                    .scip_failure_reason = "scip-python exited 1",
                                    .scip_failure_stderr = "Traceback\nline 2\n",
                                    .scip_failed_at_sha = "c1",
                                    .status_origin = "scip-degraded",
                                    .status_reason = "scip-python exited 1",
                                    .status_stderr = "Traceback\nline 2\n",
                                    .tracked_files = 42}));

  wait_for_clock_after(first->last_indexed);
  // The first write of a run: new path, no reason, no stage record.
  registry.upsert("app", "/new/app", "python", std::nullopt, INDEXING_STATUS);
  const auto second = registry.get("app");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, "/new/app");
  EXPECT_EQ(second->status, "indexing");
  EXPECT_EQ(second->commit_sha, std::nullopt);
  EXPECT_GT(second->last_indexed, first->last_indexed);
  EXPECT_EQ(second->status_reason, std::nullopt);
  EXPECT_EQ(second->status_origin, std::nullopt);
  EXPECT_EQ(second->status_stderr, std::nullopt);
  EXPECT_TRUE(second->semantic_include.empty());
  EXPECT_EQ(second->scip_state, "failed");
  EXPECT_EQ(second->scip_failed_at_sha, "c1");
  EXPECT_EQ(second->scip_failure_stderr, "Traceback\nline 2\n");
  EXPECT_EQ(second->tracked_files, 42);
  EXPECT_EQ(second->semantic_indexed_at, first->semantic_indexed_at);
  EXPECT_TRUE(second->semantic_declined);

  // A suppressed run ends degraded without a new record: its output is the
  // stored failure output.
  registry.upsert("app", "/new/app", "python", "c1", DEGRADED_STATUS,
                  {.status_reason = "scip-python exited 1"});
  EXPECT_EQ(registry.get("app")->status_stderr, "Traceback\nline 2\n");

  // A new record replaces the old one whole.
  registry.upsert("app", "/new/app", "python", "c2", INDEXED_STATUS,
                  {.scip_stage = ScipStageFields{.state = SCIP_AVAILABLE}});
  const auto third = registry.get("app");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->scip_state, "available");
  EXPECT_EQ(third->scip_failure_reason, std::nullopt);
  EXPECT_EQ(third->scip_failure_stderr, std::nullopt);
  EXPECT_EQ(third->scip_failed_at_sha, std::nullopt);
  EXPECT_EQ(third->status_stderr, std::nullopt);
  EXPECT_EQ(third->status_origin, std::nullopt);

  // The main language, the tracked-file count and the semantic stamp ride
  // along when given.
  wait_for_clock_after(third->last_indexed);
  registry.upsert("app", "/new/app", "python", "c3", INDEXED_STATUS,
                  {.main_language = "go", .tracked_files = 7, .semantic_indexed = true});
  const auto fourth = registry.get("app");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->main_language, "go");
  EXPECT_EQ(fourth->tracked_files, 7);
  ASSERT_TRUE(fourth->semantic_indexed_at);
  EXPECT_GT(*fourth->semantic_indexed_at, *first->semantic_indexed_at);
  EXPECT_EQ(fourth->commit_sha, "c3");
}

TEST_F(RegistryTest, AnIncludePrefixThatIsNotUtf8IsRefusedAndTheRowStaysReadable) {
  Registry registry(path);
  registry.upsert("app", "/src/app", "python", std::nullopt, INDEXED_STATUS, {.semantic_include = {"gen/"}});
  EXPECT_THROW(registry.upsert("app", "/src/app", "python", std::nullopt, INDEXING_STATUS,
                               {.semantic_include = {"gen/", "caf\xe9/"}}),
               RegistryError);
  const auto row = registry.get("app");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "indexed");
  EXPECT_EQ(row->semantic_include, std::vector<std::string>{"gen/"});
  EXPECT_EQ(registry.list().size(), 1u);
}

// Each write that would store a slug breaking the slug rule, or text that is
// not UTF-8, is refused before anything is written: the stored row stays as it
// was and no other row appears.
TEST_F(RegistryTest, ABadSlugOrTextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  Registry registry(path);
  registry.upsert("app", "/src/app", "python", "c1", INDEXED_STATUS);
  const RegisteredRepo stored = *registry.get("app");
  const std::string bad = "caf\xe9";  // Latin-1, not UTF-8
  using Write = std::function<void(Registry&)>;
  auto upsert = [](std::string slug, std::string path = "/src/app", UpsertOptions options = {}) -> Write {
    return [=](Registry& r) { r.upsert(slug, path, "python", "c2", INDEXING_STATUS, options); };
  };
  auto fail = [](std::string slug, std::string path = "/src/app", std::string reason = "boom",
                 std::string text = "boom\n") -> Write {
    return [=](Registry& r) { r.record_failure(slug, path, "python", ORIGIN_FAILED_HARD, reason, text); };
  };
  struct Case {
    std::string name;
    Write write;
    std::string message;
  };
  const std::string rule = "invalid repository slug";
  const std::vector<Case> cases = {
      {"upsert ..", upsert(".."), rule},
      {"upsert a/b", upsert("a/b"), rule},
      {"upsert ../app", upsert("../app"), rule},
      {"upsert NUL", upsert(std::string("a\0b", 3)), rule},
      {"upsert empty", upsert(""), rule},
      {"upsert upper case", upsert("App"), rule},
      {"upsert not UTF-8 slug", upsert("app" + bad), rule},
      {"upsert over-long slug", upsert(std::string(201, 'a')), "at most 200 characters"},
      {"upsert path", upsert("app", "/src/" + bad), "the path '/src/caf\\xe9' for 'app' is not valid UTF-8"},
      {"upsert status reason", upsert("app", "/src/app", {.status_reason = bad}), "status reason"},
      {"upsert scheme override", upsert("app", "/src/app", {.scheme_override = bad}), "scheme override"},
      {"upsert language override", upsert("app", "/src/app", {.language_override = bad}),
       "language override"},
      {"upsert main language", upsert("app", "/src/app", {.main_language = bad}), "main language"},
      {"upsert SCIP failure output",
       upsert("app", "/src/app",
              {.scip_stage = ScipStageFields{.state = SCIP_FAILED, .failure_stderr = bad}}),
       "SCIP failure output"},
      {"record_failure a/b", fail("a/b"), rule},
      {"record_failure NUL", fail(std::string("app\0", 4)), rule},
      {"record_failure over-long slug", fail(std::string(250, 'a')), "at most 200 characters"},
      {"record_failure path", fail("app", "/src/" + bad), "the path"},
      {"record_failure reason", fail("app", "/src/app", bad), "failure reason"},
      {"record_failure output", fail("app", "/src/app", "boom", "x\n" + bad), "failure output"},
  };
  for (const auto& c : cases) {
    try {
      c.write(registry);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const RegistryError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(registry.get("app"), stored) << c.name;
    EXPECT_EQ(registry.list().size(), 1u) << c.name;
  }
  // The longest slug the rule allows is stored.
  const std::string longest(200, 'a');
  registry.upsert(longest, "/src/" + longest, "python", std::nullopt, INDEXED_STATUS);
  registry.record_failure(longest, "/src/" + longest, "python", ORIGIN_FAILED_HARD, "boom", "");
  EXPECT_EQ(registry.get(longest)->status, FAILED_STATUS);
}

TEST_F(RegistryTest, RecordFailureMarksAnExistingRowOrCreatesOne) {
  Registry registry(path);
  registry.upsert("app", "/src/app", "python", "c1", INDEXED_STATUS,
                  {.scheme_override = "S",
                   .semantic_include = {"gen/"},
                   .scip_enabled = false,
                   .scip_stage = ScipStageFields{.state = SCIP_DISABLED}});
  const auto before = registry.get("app");
  ASSERT_TRUE(before);
  wait_for_clock_after(before->last_indexed);
  registry.record_failure("app", "/src/app", "python", ORIGIN_FAILED_HARD, "zoekt failed",
                          "zoekt failed\nwith details\n");
  const auto row = registry.get("app");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->status_origin, "failed-hard");
  EXPECT_EQ(row->status_reason, "zoekt failed");
  EXPECT_EQ(row->status_stderr, "zoekt failed\nwith details\n");
  EXPECT_GT(row->last_indexed, before->last_indexed);
  EXPECT_EQ(row->commit_sha, "c1");
  EXPECT_EQ(row->scheme_override, "S");
  EXPECT_EQ(row->semantic_include, std::vector<std::string>{"gen/"});
  EXPECT_FALSE(row->scip_enabled);
  EXPECT_EQ(row->scip_state, "disabled");

  registry.record_failure("new", "/src/new", UNKNOWN_LANGUAGE, ORIGIN_FAILED_HARD, "UnsupportedLanguageError",
                          "");
  const auto created = registry.get("new");
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, (RegisteredRepo{.slug = "new",
                                      .path = "/src/new",
                                      .language = "unknown",
                                      .status = "failed",
                                      .last_indexed = created->last_indexed,
                                      .status_origin = "failed-hard",
                                      .status_reason = "UnsupportedLanguageError",
                                      .status_stderr = ""}));
}

TEST_F(RegistryTest, MarksOnAnUnknownSlugCreateNoRow) {
  Registry registry(path);
  registry.mark_tracked_files("ghost", 3);
  registry.mark_semantic_indexed("ghost");
  registry.set_semantic_declined("ghost", true);
  EXPECT_EQ(registry.get("ghost"), std::nullopt);
}

// Creates a registry as it was before the main language was kept, with one
// row "old".
void write_older_registry(const fs::path& path) {
  fs::create_directories(path.parent_path());
  auto conn = common::Database::open(path);
  conn.exec(
      "CREATE TABLE repos (slug TEXT PRIMARY KEY, path TEXT NOT NULL, language TEXT NOT NULL, status TEXT "
      "NOT NULL, commit_sha TEXT, last_indexed TEXT NOT NULL, semantic_indexed_at TEXT, scip_enabled "
      "INTEGER NOT NULL DEFAULT 1, semantic_declined INTEGER NOT NULL DEFAULT 0, semantic_include TEXT NOT "
      "NULL DEFAULT '[]', scheme_override TEXT, language_override TEXT, scip_state TEXT, "
      "scip_failure_reason TEXT, scip_failure_stderr TEXT, scip_failed_at_sha TEXT, status_origin TEXT, "
      "status_reason TEXT, status_stderr TEXT, tracked_files INTEGER);"
      "INSERT INTO repos (slug, path, language, status, last_indexed) "
      "VALUES ('old', '/r/old', 'python', 'indexed', '2026-01-02T03:04:05+00:00');");
}

// A registry written before the main language was kept gains its column;
// upsert and record_failure keep a stored main language.
TEST_F(RegistryTest, MainLanguageIsAddedToAnOlderRegistryAndKeptByLaterWrites) {
  write_older_registry(path);
  Registry registry(path);
  EXPECT_EQ(registry.get("old")->main_language, std::nullopt);
  registry.mark_main_language("old", "c");
  registry.upsert("old", "/r/old", "unknown", "abc", INDEXED_STATUS);
  registry.record_failure("old", "/r/old", "unknown", ORIGIN_FAILED_HARD, "boom", "boom");
  EXPECT_EQ(registry.get("old")->main_language, "c");
  // A second handle finds the column in place.
  Registry again(path);
  EXPECT_EQ(again.get("old")->main_language, "c");
}

TEST_F(RegistryTest, SemanticDeclinedCanBeSetAndCleared) {
  Registry registry(path);
  registry.upsert("app", "/src/app", "python", std::nullopt, INDEXED_STATUS);
  registry.set_semantic_declined("app", true);
  EXPECT_TRUE(registry.get("app")->semantic_declined);
  registry.set_semantic_declined("app", false);
  EXPECT_FALSE(registry.get("app")->semantic_declined);
}

TEST_F(RegistryTest, ListIsOrderedBySlugAndForgetDeletesOneRow) {
  Registry registry(path);
  for (const char* slug : {"web", "api-gateway", "api"}) {
    registry.upsert(slug, std::string("/src/") + slug, "typescript", std::nullopt, INDEXED_STATUS);
  }
  std::vector<std::string> slugs;
  for (const auto& row : registry.list()) slugs.push_back(row.slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"api", "api-gateway", "web"}));

  EXPECT_TRUE(registry.forget("api"));
  EXPECT_FALSE(registry.forget("api"));
  EXPECT_EQ(registry.get("api"), std::nullopt);
  EXPECT_EQ(registry.list().size(), 2u);
  EXPECT_TRUE(registry.get("api-gateway"));
}

TEST_F(RegistryTest, RowsPersistAcrossHandlesAndAClosedHandleRefusesWork) {
  {
    Registry registry(path);
    registry.upsert("app", "/src/app", "python", "c1", PARTIAL_STATUS);
    registry.close();
    registry.close();
    EXPECT_THROW(registry.get("app"), RegistryError);
    EXPECT_THROW(registry.upsert("b", "/b", "python", std::nullopt, INDEXING_STATUS), RegistryError);
  }
  Registry again(path);
  ASSERT_TRUE(again.get("app"));
  EXPECT_EQ(again.get("app")->status, "partial");
}

TEST_F(RegistryTest, AnUnreadableStoredTimeIsARegistryError) {
  Registry registry(path);
  registry.upsert("app", "/src/app", "python", std::nullopt, INDEXED_STATUS);
  registry.close();
  {
    auto conn = common::Database::open(path);
    conn.exec("UPDATE repos SET last_indexed = 'yesterday'");
  }
  Registry reopened(path);
  EXPECT_THROW(reopened.get("app"), RegistryError);
  EXPECT_THROW(reopened.list(), RegistryError);
}

// A handle for reading reads a current registry without writing to it; a
// missing file or an older schema is created or upgraded as the writing
// open does.
TEST_F(RegistryTest, OpenForReadingReadsACurrentRegistryAndCreatesOrUpgradesAnyOther) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::string> slugs;
  };
  const std::vector<Case> cases = {
      {"missing folder and file", [](const fs::path&) {}, {}},
      {"older schema", write_older_registry, {"old"}},
      {"current schema",
       [](const fs::path& p) {
         Registry(p).upsert("app", "/src/app", "python", "c1", INDEXED_STATUS, {.main_language = "c"});
       },
       {"app"}},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.label / "registry.db";
    c.prepare(file);
    Registry reader = Registry::open_for_reading(file);
    std::vector<std::string> slugs;
    for (const auto& row : reader.list()) slugs.push_back(row.slug);
    EXPECT_EQ(slugs, c.slugs) << c.label;
    auto conn = common::Database::open_read_only(file);
    EXPECT_TRUE(conn.prepare("SELECT 1 FROM pragma_table_info('repos') WHERE name = 'main_language'").step())
        << c.label;
  }
  const fs::path current = dir / "current schema" / "registry.db";
  Registry reader = Registry::open_for_reading(current);
  EXPECT_EQ(reader.get("app")->main_language, "c");
  EXPECT_THROW(reader.upsert("b", "/b", "python", std::nullopt, INDEXED_STATUS), common::SqliteError);
  EXPECT_THROW(reader.forget("app"), common::SqliteError);
  EXPECT_EQ(Registry(current).list().size(), 1u);
}

// Writes of an index run while `trevik list`/`status` read. First the writer
// keeps its connection open, as a run does, and waits after each write until
// the reader has seen it: a reader finds writes still in the WAL. Then it
// opens, writes and closes again and again (each close leaves the WAL for
// the next opening to replay) while the reader reads without pause. Every read sees whole
// transactions, none fails and the writer is never refused.
TEST_F(RegistryTest, ReadersSeeEachCommittedWriteWhileAnotherProcessWrites) {
  constexpr int kAwaitedWrites = 20;
  constexpr int kWrites = 150;
  Registry(path).upsert("app", "/src/app", "python", "0", INDEXING_STATUS, {.tracked_files = 0});
  common::Pipe written = common::make_pipe();
  common::Pipe seen = common::make_pipe();
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    int code = 0;
    // The commit and the count change in one transaction.
    auto write = [](Registry& writer, int i) {
      writer.upsert("app", "/src/app", "python", std::to_string(i),
                    i == kWrites ? INDEXED_STATUS : INDEXING_STATUS, {.tracked_files = i});
    };
    try {
      Registry writer(path);
      for (int i = 1; i <= kAwaitedWrites; ++i) {
        write(writer, i);
        char byte = 0;
        if (::write(written.write_end.get(), "w", 1) != 1 || ::read(seen.read_end.get(), &byte, 1) != 1)
          throw std::runtime_error("the reader went away");
      }
      writer.close();
      for (int i = kAwaitedWrites + 1; i <= kWrites; ++i) {
        Registry again(path);
        write(again, i);
        again.close();
      }
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  written.write_end.reset();
  seen.read_end.reset();
  auto read_row = [&] { return *Registry::open_for_reading(path).get("app"); };
  for (int i = 1; i <= kAwaitedWrites; ++i) {
    char byte = 0;
    ASSERT_EQ(::read(written.read_end.get(), &byte, 1), 1) << "the writer failed";
    EXPECT_EQ(read_row().tracked_files, i);
    ASSERT_EQ(::write(seen.write_end.get(), "r", 1), 1);
  }
  int reads = 0;
  std::string failure;
  for (bool done = false; !done && failure.empty(); ++reads) {
    try {
      const RegisteredRepo row = read_row();
      if (row.commit_sha != std::to_string(row.tracked_files.value_or(-1)))
        failure = "commit " + row.commit_sha.value_or("-") + " beside count " +
                  std::to_string(row.tracked_files.value_or(-1));
      done = row.status == INDEXED_STATUS;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
  EXPECT_EQ(failure, "") << "after " << reads << " reads";
  EXPECT_EQ(read_row().tracked_files, kWrites);
}

// A close leaves the WAL in place for the next opening to replay, a
// read-only one too, until the WAL passes WAL_CHECKPOINT_BYTES: the close
// that finds it there checkpoints and removes it, so that it never grows
// much beyond that however many handles write and close.
TEST_F(RegistryTest, ClosingLeavesASmallWalAndCheckpointsALargeOne) {
  constexpr int kCommits = 200;
  const fs::path wal = path.string() + "-wal";
  std::uintmax_t largest = 0;
  int kept = 0, removed = 0;
  for (int i = 1; i <= kCommits; ++i) {
    Registry writer(path);
    // A long path of its own per row: each commit adds a page or more.
    writer.upsert("app-" + std::to_string(i), "/src/" + std::string(3000, 'a') + std::to_string(i), "go",
                  std::to_string(i), INDEXED_STATUS);
    ASSERT_TRUE(fs::exists(wal));
    largest = std::max(largest, fs::file_size(wal));
    writer.close();
    ++(fs::exists(wal) ? kept : removed);
  }
  EXPECT_GE(removed, 1);
  EXPECT_GT(kept, 10 * removed);
  std::int64_t page_size = 0;
  {
    auto conn = common::Database::open_read_only(path);
    auto st = conn.prepare("PRAGMA page_size");
    ASSERT_TRUE(st.step());
    page_size = st.column_int(0);
  }
  // A frame is a page and its 24-byte header; one commit writes a few.
  EXPECT_LE(largest, WAL_CHECKPOINT_BYTES + 16 * static_cast<std::uintmax_t>(page_size + 24));
  Registry reader = Registry::open_for_reading(path);
  EXPECT_EQ(reader.list().size(), static_cast<std::size_t>(kCommits));
  EXPECT_EQ(reader.get("app-" + std::to_string(kCommits))->commit_sha, std::to_string(kCommits));
  EXPECT_EQ(raw_column(path, "commit_sha", "app-1"), "1");
}

// The default SQLite VFS for as long as it lives: the system's own, counting
// every sync of a file and every write to a main database file.
class CountingVfs {
 public:
  CountingVfs() : base_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *base_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.zName = "trevik-counting";
    vfs_.pAppData = this;
    vfs_.xOpen = &CountingVfs::open;
    methods_ = {};
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, /*makeDflt=*/1), SQLITE_OK);
  }
  ~CountingVfs() { sqlite3_vfs_unregister(&vfs_); }
  CountingVfs(const CountingVfs&) = delete;
  CountingVfs& operator=(const CountingVfs&) = delete;

  std::atomic<int> syncs{0};
  std::atomic<int> main_file_writes{0};

 private:
  // The counting file, with the system's own file right behind it.
  struct File {
    sqlite3_file base;
    CountingVfs* owner;
    bool main_db;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<CountingVfs*>(vfs->pAppData);
    auto* counted = reinterpret_cast<File*>(file);
    counted->owner = self;
    counted->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    counted->base.pMethods = nullptr;
    const int rc = self->base_->xOpen(self->base_, name, counted->real(), flags, out_flags);
    if (counted->real()->pMethods == nullptr) return rc;
    if (self->methods_.iVersion == 0) {
      // Every method passes the call on; xSync and xWrite count it first.
      const sqlite3_io_methods& real = *counted->real()->pMethods;
      self->methods_ = real;
      self->methods_.iVersion = std::min(real.iVersion, 2);
#define TREVIK_PASS(method, ...) \
  [](sqlite3_file* f, auto... args) { \
    return reinterpret_cast<File*>(f)->real()->pMethods->method(reinterpret_cast<File*>(f)->real(), args...); \
  }
      self->methods_.xClose = [](sqlite3_file* f) {
        auto* counted_file = reinterpret_cast<File*>(f);
        return counted_file->real()->pMethods->xClose(counted_file->real());
      };
      self->methods_.xRead = TREVIK_PASS(xRead);
      self->methods_.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
        auto* counted_file = reinterpret_cast<File*>(f);
        if (counted_file->main_db) ++counted_file->owner->main_file_writes;
        return counted_file->real()->pMethods->xWrite(counted_file->real(), data, amount, offset);
      };
      self->methods_.xTruncate = TREVIK_PASS(xTruncate);
      self->methods_.xSync = [](sqlite3_file* f, int sync_flags) {
        auto* counted_file = reinterpret_cast<File*>(f);
        ++counted_file->owner->syncs;
        return counted_file->real()->pMethods->xSync(counted_file->real(), sync_flags);
      };
      self->methods_.xFileSize = TREVIK_PASS(xFileSize);
      self->methods_.xLock = TREVIK_PASS(xLock);
      self->methods_.xUnlock = TREVIK_PASS(xUnlock);
      self->methods_.xCheckReservedLock = TREVIK_PASS(xCheckReservedLock);
      self->methods_.xFileControl = TREVIK_PASS(xFileControl);
      self->methods_.xSectorSize = TREVIK_PASS(xSectorSize);
      self->methods_.xDeviceCharacteristics = TREVIK_PASS(xDeviceCharacteristics);
      self->methods_.xShmMap = TREVIK_PASS(xShmMap);
      self->methods_.xShmLock = TREVIK_PASS(xShmLock);
      self->methods_.xShmBarrier = [](sqlite3_file* f) {
        auto* counted_file = reinterpret_cast<File*>(f);
        counted_file->real()->pMethods->xShmBarrier(counted_file->real());
      };
      self->methods_.xShmUnmap = TREVIK_PASS(xShmUnmap);
#undef TREVIK_PASS
    }
    counted->base.pMethods = &self->methods_;
    return rc;
  }

  sqlite3_vfs* const base_;
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_;
};

// A commit that need not wait for the disk syncs nothing and writes nothing
// into the database file, whether it begins a new WAL (whose header and
// folder a commit at the NORMAL level syncs) or grows one past the
// automatic checkpoint's size (which would copy the WAL into the file); the
// next commit that waits makes it durable with its own.
TEST_F(RegistryTest, ACommitThatNeedNotWaitSyncsNothingAndTheNextOneThatWaitsDoes) {
  struct Case {
    const char* label;
    int wal_pages_before;  // written beforehand by another connection, kept in the WAL
  };
  for (const Case& c : {Case{"a new WAL", 0}, Case{"a WAL past the automatic checkpoint", 1200}}) {
    SCOPED_TRACE(c.label);
    TempDir case_dir;
    const fs::path registry_path = case_dir / "registry.db";
    CountingVfs counting;
    // As a first run makes it: the tables in the file, no WAL beside it.
    create_registry_file(registry_path);
    ASSERT_FALSE(fs::exists(registry_path.string() + "-wal"));
    Registry registry(registry_path);
    if (c.wal_pages_before > 0) {
      common::Database other = common::Database::open(registry_path, common::Database::Mode::ReadWrite);
      other.exec("PRAGMA wal_autocheckpoint = 0");
      other.exec("CREATE TABLE filler (bytes BLOB)");
      auto st = other.prepare("INSERT INTO filler VALUES (zeroblob(?1))");
      st.bind(1, std::int64_t{4096} * c.wal_pages_before);
      st.run();
      other.close();
    }
    counting.syncs = 0;
    counting.main_file_writes = 0;
    registry.upsert("app", "/src/app", "go", std::nullopt, INDEXING_STATUS, {.wait_for_disk = false});
    EXPECT_EQ(counting.syncs.load(), 0);
    EXPECT_EQ(counting.main_file_writes.load(), 0);
    EXPECT_EQ(raw_column(registry_path, "status", "app"), INDEXING_STATUS);
    registry.upsert("app", "/src/app", "go", std::string("abc"), INDEXED_STATUS);
    EXPECT_GE(counting.syncs.load(), 1);
    registry.close();
    EXPECT_EQ(Registry::open_for_reading(registry_path).get("app")->status, INDEXED_STATUS);
  }
}

TEST(RegistryOrigin, OriginAndRecoveryFollowTheStatus) {
  struct Case {
    const char* status;
    std::optional<std::string> stored_origin;
    std::string origin;
    std::optional<std::string> recovery;
  };
  const std::vector<Case> cases = {
      {"failed", "failed-hard", "failed-hard", "fix the cause of the failure, then run `trevik reindex app`"},
      {"failed", std::nullopt, "failed-hard", "fix the cause of the failure, then run `trevik reindex app`"},
      {"degraded", "scip-degraded", "scip-degraded",
       "fix or install the SCIP tools for python, then run `trevik reindex app --scip`; "
       "or turn SCIP off with `trevik reindex app --no-scip`"},
      {"search-only", std::nullopt, "legacy-search-only",
       "run `trevik reindex app` to build the navigation index"},
      {"indexing", std::nullopt, "interrupted-or-running",
       "if no index run is in progress, the last one was interrupted: run `trevik reindex app`"},
      {"partial", std::nullopt, "partial-extraction", std::nullopt},
      {"indexed", std::nullopt, "indexed", std::nullopt},
      {"indexed", "", "indexed", std::nullopt},
  };
  for (const auto& c : cases) {
    RegisteredRepo row{.slug = "app", .path = "/src/app", .language = "python", .status = c.status};
    row.status_origin = c.stored_origin;
    EXPECT_EQ(origin_of(row), c.origin) << c.status;
    EXPECT_EQ(recovery_for(row), c.recovery) << c.status;
  }
  // The indexers setup.sh leaves out are named, so that the "run setup.sh"
  // of a missing indexer's message is not taken at its word.
  for (const std::string language : {"java", "swift"}) {
    const RegisteredRepo row{.slug = "app", .path = "/src/app", .language = language, .status = "degraded"};
    EXPECT_EQ(recovery_for(row), "fix or install the SCIP tools for " + language +
                                     " (setup.sh does not install scip-" + language +
                                     ": put it on PATH), then run `trevik reindex app --scip`; or turn SCIP "
                                     "off with `trevik reindex app --no-scip`");
  }
}

// Writes `count` rows of its own and `count` upserts of the shared row.
void write_rows(const fs::path& path, const std::string& writer, int count) {
  Registry registry(path);
  for (int i = 0; i < count; ++i) {
    registry.upsert(writer + "-" + std::to_string(i), "/src/" + writer, "python", std::nullopt,
                    INDEXED_STATUS);
    registry.upsert("shared", "/src/shared", "python", writer, INDEXING_STATUS);
    registry.mark_tracked_files("shared", i);
    (void)registry.get("shared");
  }
  registry.close();
}

TEST_F(RegistryTest, SeveralProcessesAndThreadsWriteAtOnce) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 2;
  constexpr int kRows = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      int code = 0;
      try {
        write_rows(path, "proc" + std::to_string(p), kRows);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        write_rows(path, "thread" + std::to_string(t), kRows);
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed";
  }
  for (const auto& error : errors) EXPECT_EQ(error, "");

  Registry registry(path);
  EXPECT_EQ(registry.list().size(), static_cast<std::size_t>((kProcesses + kThreads) * kRows + 1));
  const auto shared = registry.get("shared");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->tracked_files, kRows - 1);
}

// Another connection that holds the write lock in transactions of
// `hold` each, back to back, until `stop`, and counts its commits.
void hog_write_lock(const fs::path& path, std::chrono::milliseconds hold, const std::atomic<bool>& stop,
                    std::atomic<int>& commits) {
  auto conn = common::Database::open(path, common::Database::Mode::ReadWrite);
  while (!stop) {
    common::Transaction tx(conn, /*immediate=*/true);
    conn.exec("UPDATE repos SET tracked_files = coalesce(tracked_files, 0) + 1 WHERE slug = 'hog'");
    std::this_thread::sleep_for(hold);
    tx.commit();
    ++commits;
  }
}

// Writers that commit back to back keep the write lock from a waiter (the
// gap between two of their transactions is too short for a waiter to see),
// for longer than the busy time-out: the waiter does not give up while they
// make progress, and gets its turn once they stop. A holder that commits
// nothing for the busy time-out fails it.
TEST_F(RegistryTest, AWriterWaitsForOthersThatKeepCommittingAndNotForAStuckOne) {
  {
    Registry registry(path);
    registry.upsert("hog", "/src/hog", "python", std::nullopt, INDEXED_STATUS);
    registry.close();
  }
  std::atomic<bool> stop = false;
  std::atomic<int> commits = 0;
  std::thread hog([&] { hog_write_lock(path, std::chrono::milliseconds(50), stop, commits); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(BUSY_TIMEOUT_MS + 1500));
    stop = true;
  });
  while (commits == 0) std::this_thread::yield();
  Registry registry(path);
  EXPECT_NO_THROW(registry.upsert("late", "/src/late", "python", std::nullopt, INDEXED_STATUS));
  stopper.join();
  hog.join();
  EXPECT_TRUE(registry.get("late"));

  auto stuck = common::Database::open(path, common::Database::Mode::ReadWrite);
  common::Transaction held(stuck, /*immediate=*/true);
  const auto start = std::chrono::steady_clock::now();
  try {
    registry.mark_tracked_files("late", 1);
    ADD_FAILURE() << "a write went through while another connection held the write lock";
  } catch (const common::SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY) << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(BUSY_TIMEOUT_MS));
  registry.close();
}

}  // namespace
}  // namespace trevik::registry
