// `trevik list` and `trevik status` over real registry rows and published
// snapshot databases.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "cli_run.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/registry.hpp"
#include "jobs/launch_record.hpp"
#include "orvello/finalize.hpp"
#include "orvello/schema.hpp"
#include "support/converter_db.hpp"
#include "support/lock_holder.hpp"
#include "support/pipe.hpp"

namespace trevik::cli::testing {
namespace {

namespace fs = std::filesystem;
using registry::Registry;

// Publishes `db_name` as the slug's current snapshot: the pointer names it.
fs::path snapshot_path(const CliHome& home, const std::string& slug, const std::string& db_name) {
  // Creates the slug's index folder and the pointer, but not the database itself. The caller
  // writes the file at the returned path, or leaves it absent to get a pointer that names nothing.
  const fs::path dir = configuration::index_dir(slug, home.path());
  fs::create_directories(dir);
  test_support::write_file(dir / "current", db_name);
  return dir / db_name;
}

// A published syntax snapshot whose in-scope files are in the given states.
void publish_syntax_snapshot(const CliHome& home, const std::string& slug,
                             const std::vector<std::string>& states) {
  // The database file comes into being here, after the pointer already names it. That order is
  // harmless because no command runs until the helper has returned.
  auto db = common::Database::open(snapshot_path(home, slug, "index-1.db"));
  db.exec(orvello::SYNTAX_SCHEMA);
  int n = 0;
  for (const auto& state : states) {
    // The file names count up from f0, so states may repeat in the list without two rows sharing a
    // path. in_scope is fixed at 1 for each row.
    auto stmt = db.prepare("INSERT INTO syntax_files (file_path, in_scope, state) VALUES (?, 1, ?)");
    stmt.bind_all("f" + std::to_string(n++), state);
    stmt.run();
  }
  // Finalizing is a step of its own after the rows are in. A database that has the schema but
  // never gets this call yields no syntax line, which the "no-facts-row" case below relies on.
  orvello::finalize_snapshot(db, {.generation = "g1",
                                  .commit_sha = "abc",
                                  .published_at = "2026-12-14T05:06:07+00:00",
                                  .source_hash = "h",
                                  .scip_state = "unsupported"});
}

// The registry sets last_indexed itself, so a test cannot know the value beforehand and reads it
// back to build the expected text. The slug must already have a row, since the result of get is
// dereferenced unchecked.
std::string registry_time(const CliHome& home, const std::string& slug) {
  Registry reg(home.registry_path());
  return common::format_iso8601(reg.get(slug)->last_indexed);
}

// Covers when a row gets a sixth field. Failed and degraded rows have one, while search-only,
// partial and indexed rows end after the path.
TEST(List, OneTabSeparatedLinePerRowWithTheReasonOfRowsThatNeedAttention) {
  CliHome home;
  {
    Registry reg(home.registry_path());
    reg.record_failure("a-failed", "/r/a", "python", registry::ORIGIN_FAILED_HARD, "scip-python crashed",
                       "out");
    // With an empty reason the last field falls back to the status word, here "failed". The row
    // g-degraded does the same with "degraded".
    reg.record_failure("b-failed", "/r/b", "java", registry::ORIGIN_FAILED_HARD, "", "");
    reg.upsert("c-degraded", "/r/c", "typescript", "abc123", registry::DEGRADED_STATUS,
               {.status_reason = "SCIP indexer failed"});
    // This row stores the reason "old", yet its expected line stops at the path: a stored reason
    // alone does not bring out the sixth field.
    reg.upsert("d-legacy", "/r/d", "python", "d00d", registry::SEARCH_ONLY_STATUS, {.status_reason = "old"});
    // An empty commit prints as "-", just as the std::nullopt of g-degraded does.
    reg.upsert("e-partial", "/r/e", "unknown", "", registry::PARTIAL_STATUS);
    // The space, the backslash and the non-ASCII letter must come out unescaped and unquoted,
    // because the tab is what separates fields.
    reg.upsert("f-ok", "/r/with space\\and ü", "python", "f00", registry::INDEXED_STATUS);
    reg.upsert("g-degraded", "/r/g", "python", std::nullopt, registry::DEGRADED_STATUS);
  }
  EXPECT_EQ(home.run({"list"}),
            (CliResult{0,
                       "a-failed\t✗ failed\tpython\t-\t/r/a\tscip-python crashed\n"
                       "b-failed\t✗ failed\tjava\t-\t/r/b\tfailed\n"
                       "c-degraded\t◐ degraded\ttypescript\tabc123\t/r/c\tSCIP indexer failed\n"
                       "d-legacy\t◐ search-only\tpython\td00d\t/r/d\n"
                       "e-partial\t✓ partial\tunknown\t-\t/r/e\n"
                       "f-ok\t✓ indexed\tpython\tf00\t/r/with space\\and ü\n"
                       "g-degraded\t◐ degraded\tpython\t-\t/r/g\tdegraded\n",
                       ""}));
}

TEST(Status, FailedRowShowsTheOriginBlockAndTheLastTwentyLinesOfItsOutput) {
  CliHome home;
  std::string output;
  for (int i = 1; i <= 25; ++i)
    output += "line " + std::to_string(i) + (i == 10 ? "\r" : i == 12 ? "\u2028" : "\n");
  {
    Registry reg(home.registry_path());
    reg.record_failure("api", "/r/api", "python", registry::ORIGIN_FAILED_HARD, "scip-python crashed",
                       output);
  }
  std::string tail;
  for (int i = 6; i <= 25; ++i) tail += "line " + std::to_string(i) + "\n";
  // Typed in another form, the slug is normalised first.
  EXPECT_EQ(home.run({"status", "API"}),
            (CliResult{0,
                       "slug: api\n"
                       "path: /r/api\n"
                       "language: python\n"
                       "scipLanguage: python\n"
                       "status: failed\n"
                       "commit: -\n"
                       "last_indexed: " +
                           registry_time(home, "api") +
                           "\n"
                           "scipEnabled: true\n"
                           "scipState: unknown\n"
                           "semantic: -\n"
                           "origin: failed-hard\n"
                           "cause: scip-python crashed\n"
                           "recovery: fix the cause of the failure, then run `trevik reindex api`\n"
                           "\n" +
                           tail + "(the last 20 of 25 lines; the whole log: sqlite3 " +
                           home.registry_path().string() +
                           " \"SELECT status_stderr FROM repos WHERE slug = 'api'\")\n",
                       ""}));
}

TEST(Status, PublishedSnapshotAddsTheSyntaxCountsLine) {
  CliHome home;
  {
    Registry reg(home.registry_path());
    // The row's status stays "indexed" although its SCIP stage failed. The failure then shows as a
    // scipFailure line, and the output ends after the semantic line with no origin block.
    reg.upsert("web", "/r/web", "typescript", "c0ffee", registry::INDEXED_STATUS,
               {.scip_stage = registry::ScipStageFields{.state = registry::SCIP_FAILED,
                                                        .failure_reason = "tsc exited 2"}});
    // Sets semantic_indexed_at, so the semantic line carries a time instead of "-". It also makes
    // the later dereference of that optional valid.
    reg.mark_semantic_indexed("web");
  }
  publish_syntax_snapshot(home, "web",
                          {"parsed", "parsed", "partial", "failed", "skipped", "unsupported", "unsupported"});
  Registry reg(home.registry_path());
  // Copies the row, so both of its times stay usable after the registry is closed and before the
  // command runs.
  const auto row = *reg.get("web");
  reg.close();
  EXPECT_EQ(home.run({"status", "web"}),
            (CliResult{0,
                       "slug: web\n"
                       "path: /r/web\n"
                       "language: typescript\n"
                       "scipLanguage: typescript\n"
                       "status: indexed\n"
                       "commit: c0ffee\n"
                       "last_indexed: " +
                           common::format_iso8601(row.last_indexed) +
                           "\n"
                           "scipEnabled: true\n"
                           "scipState: failed\n"
                           "scipFailure: tsc exited 2\n"
                           "syntax: parsed=2 partial=1 failed=1 skipped=1 unsupported=2\n"
                           "semantic: " +
                           common::format_iso8601(*row.semantic_indexed_at) + "\n",
                       ""}));
}

// Snapshots whose counts cannot be read leave out the syntax line only.
TEST(Status, UnreadableCountsLeaveOutOnlyTheSyntaxLine) {
  CliHome home;
  const std::vector<std::string> slugs = {"never-published", "legacy", "no-facts-row", "missing-db",
                                          "garbage"};
  {
    Registry reg(home.registry_path());
    // The rows differ in slug and path alone, so any difference in the output must come from the
    // snapshot side. "never-published" gets no pointer at all further down.
    for (const auto& slug : slugs) reg.upsert(slug, "/r/" + slug, "python", "abc", registry::INDEXED_STATUS);
  }
  test_support::ConverterIndex legacy;
  legacy.documents = {{.relative_path = "a.py", .language = "python"}};
  test_support::write_converter_db(snapshot_path(home, "legacy", "index-1.db"), legacy);
  {
    // Schema without finalize_snapshot: the tables exist, but the step that completes a published
    // snapshot has not run.
    auto db = common::Database::open(snapshot_path(home, "no-facts-row", "index-1.db"));
    db.exec(orvello::SYNTAX_SCHEMA);
  }
  // The returned path is dropped on purpose: the call is made for its side effect, a pointer to
  // index-1.db with no such file behind it.
  snapshot_path(home, "missing-db", "index-1.db");
  test_support::write_file(snapshot_path(home, "garbage", "index-1.db"), std::string(8192, 'x'));

  for (const auto& slug : slugs) {
    const CliResult result = home.run({"status", slug});
    // Unreadable counts are not an error of the command, so the status stays 0 and nothing goes to
    // standard error.
    EXPECT_EQ(result.status, 0) << slug;
    EXPECT_EQ(result.err, "") << slug;
    EXPECT_EQ(result.out.find("syntax:"), std::string::npos) << slug;
    // The syntax line would stand between these two, so finding them adjacent shows that nothing
    // took its place and that the lines around it survived.
    EXPECT_NE(result.out.find("scipState: unknown\nsemantic: -\n"), std::string::npos) << slug << result.out;
  }
}

// A foreign file where the registry should be: each command that reads it
// fails with one line that names the file, and leaves the file as it was.
TEST(ListAndStatus, AForeignFileInTheRegistrysPlaceIsNamed) {
  CliHome home;
  const std::string garbage(4096, 'x');
  test_support::write_file(home.registry_path(), garbage);
  const std::string line = "error: " + home.registry_path().string() + ": file is not a database\n";
  // The slug "a" is in no registry. The expected error is still the one about the file, so reading
  // the registry has to fail before the slug is looked up.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"status", "a"}, {"reindex", "a"}, {"forget", "a"}}) {
    EXPECT_EQ(home.run(args), (CliResult{1, "", line})) << args.front();
  }
  // Compared after all four commands, so a change made by any of them, including reindex and
  // forget, would show here.
  EXPECT_EQ(test_support::read_file(home.registry_path()), garbage);
}

TEST(Status, OriginBlockRules) {
  CliHome home;
  {
    Registry reg(home.registry_path());
    // Nothing to show: no origin, no reason, no recovery hint.
    reg.upsert("plain", "/r/p", "python", "abc", registry::INDEXED_STATUS);
    // Only the recovery hint: the cause repeats the status as shown, which for
    // an "indexing" row that no run holds is "interrupted".
    reg.upsert("running", "/r/r", "python", "abc", registry::INDEXING_STATUS);
  }
  const CliResult plain = home.run({"status", "plain"});
  EXPECT_EQ(plain.out.find("origin: "), std::string::npos);
  EXPECT_EQ(plain.out.find("cause: "), std::string::npos);
  const CliResult running = home.run({"status", "running"});
  // The match begins at the semantic line to pin where the block starts and the order origin,
  // cause, recovery. The hint names the slug, which here happens to be "running".
  EXPECT_NE(
      running.out.find("semantic: -\norigin: interrupted-or-running\ncause: interrupted\nrecovery: if no index "
                       "run is in progress, the last one was interrupted: run `trevik reindex running`\n"),
      std::string::npos)
      << running.out;
}

// A row left "indexing" by a run that is gone reads as interrupted, with the
// commit still served; a run that holds the lock, or that an agent or the
// dashboard launched and that has not taken the lock yet, reads as in
// progress.
TEST(ListAndStatus, ARunThatDidNotFinishShowsAsInterruptedWithTheServedCommit) {
  CliHome home;
  {
    Registry reg(home.registry_path());
    reg.upsert("served", "/r/s", "python", "abc", registry::INDEXING_STATUS);
    reg.upsert("never", "/r/n", "python", std::nullopt, registry::INDEXING_STATUS);
    reg.upsert("busy", "/r/b", "python", "b0b", registry::INDEXING_STATUS);
    // Left "indexing" by an earlier run; a new one was launched since.
    reg.upsert("launched", "/r/l", "python", std::nullopt, registry::INDEXING_STATUS);
    // Sets a main language that differs from the row's "python". The list then shows "c (SCIP:
    // python)", and status prints the two on separate lines.
    reg.mark_main_language("served", "c");
  }
  jobs::write_launch_record("launched", home.path() / "launched.log", {.root = home.path()});
  // A launch record older than the row belongs to the run that left it.
  jobs::write_launch_record("served", home.path() / "served.log", {.root = home.path()});
  {
    Registry reg(home.registry_path());
    // Writing the row again after the launch record makes the row the newer of the two. Without
    // this, "served" would look freshly launched, like "launched", and read as indexing. The main
    // language set earlier must survive this second upsert.
    reg.upsert("served", "/r/s", "python", "abc", registry::INDEXING_STATUS);
  }
  publish_syntax_snapshot(home, "served", {"parsed"});
  test_support::LockHolder holder(home.path(), "busy");
  // Waits until the holder reports that it has the lock. Otherwise the list command could run
  // first and show "busy" as interrupted. The holder lives to the end of the test, so it covers
  // the status runs too.
  ASSERT_EQ(holder.first_line(), "locked");
  // The rows went in as served, never, busy, launched but are expected in slug order.
  EXPECT_EQ(
      home.run({"list"}),
      (CliResult{0,
                 "busy\t… indexing\tpython\tb0b\t/r/b\n"
                 "launched\t… indexing\tpython\t-\t/r/l\n"
                 "never\t✗ interrupted\tpython\t-\t/r/n\tthe last run did not finish; nothing is served yet\n"
                 "served\t✗ interrupted\tc (SCIP: python)\tabc\t/r/s\tthe last run did not finish; commit "
                 "abc is still served\n",
                 ""}));
  const CliResult served = home.run({"status", "served"});
  EXPECT_NE(
      served.out.find("language: c\nscipLanguage: python\nstatus: interrupted — the last run did not finish; "
                      "commit abc is still served\ncommit: abc\n"),
      std::string::npos)
      << served.out;
  const CliResult busy = home.run({"status", "busy"});
  EXPECT_NE(busy.out.find("status: indexing — a run is in progress; commit b0b is served meanwhile\n"),
            std::string::npos)
      << busy.out;
  EXPECT_NE(busy.out.find("\ncause: indexing\n"), std::string::npos) << busy.out;
  // The line break straight after "in progress" matters: this row has no commit, so no clause
  // about a served one may follow.
  EXPECT_NE(home.run({"status", "launched"}).out.find("status: indexing — a run is in progress\n"),
            std::string::npos);
}

TEST(Status, OutputEndingInALineBreakAddsNoEmptyLine) {
  CliHome home;
  {
    Registry reg(home.registry_path());
    reg.record_failure("s", "/r/s", "python", registry::ORIGIN_FAILED_HARD, "boom", "one\ntwo\nthree\n");
  }
  // Three lines are below the limit of 20. The expected ending is a blank line, the output and one
  // final line break, so the stored trailing "\n" must not count as a fourth, empty line.
  const CliResult result = home.run({"status", "s"});
  // All of it is shown, so there is no pointer to the rest.
  EXPECT_TRUE(result.out.ends_with("\n\none\ntwo\nthree\n")) << result.out;
}

// Output that is only the failure's one-line reason, already shown as the
// cause, is not repeated below it; any more than that is shown whole.
TEST(Status, OutputThatOnlyRepeatsTheCauseIsNotShownAgain) {
  const std::string missing = "scip-java index failed: scip-java not found on PATH";
  struct Case {
    std::string label;
    std::string output;
    std::string tail;
  };
  // The tail is what must follow the recovery line. It is empty when the output adds nothing to
  // the cause; otherwise it is a blank line and the whole output, with the missing final line
  // break added.
  const Case cases[] = {
      {"the reason alone", missing, ""},
      {"the reason and a line end", missing + "\n", ""},
      {"more than the reason", missing + "\nsee the log", "\n" + missing + "\nsee the log\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CliHome home;
    {
      Registry reg(home.registry_path());
      reg.upsert("jt", "/r/jt", "java", "c0ffee", registry::DEGRADED_STATUS,
                 {.status_reason = missing,
                  .scip_stage = registry::ScipStageFields{.state = registry::SCIP_UNAVAILABLE,
                                                          .failure_reason = missing,
                                                          .failure_stderr = c.output,
                                                          .failed_at_sha = "c0ffee"}});
    }
    const CliResult result = home.run({"status", "jt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("scipFailure: " + missing + "\n"), std::string::npos) << result.out;
    const std::string cause = "cause: " + missing + "\nrecovery: ";
    // Must stop the test on failure, because the position found is used for arithmetic next and
    // npos would wrap around.
    ASSERT_NE(result.out.find(cause), std::string::npos) << result.out;
    // Skips to the end of the recovery line without depending on the hint's wording. Everything
    // after it is then compared exactly, so stray extra output fails as well.
    const std::size_t after_recovery = result.out.find('\n', result.out.find(cause) + cause.size());
    EXPECT_EQ(result.out.substr(after_recovery + 1), c.tail);
  }
}

TEST(Status, RefusesUnknownAndInvalidSlugs) {
  CliHome home;
  // The error names the normalised slug, "no-such". For "///" nothing is left after normalising,
  // so that message quotes the argument as typed.
  EXPECT_EQ(home.run({"status", "No Such"}), (CliResult{1, "", "error: no such repo: no-such\n"}));
  EXPECT_EQ(
      home.run({"status", "///"}),
      (CliResult{
          1, "",
          "error: cannot derive a repository slug from '///': it needs at least one ASCII "
          "letter or digit (a-z, 0-9)\n"}));
}

}  // namespace
}  // namespace trevik::cli::testing

namespace trevik::cli::testing {
namespace {

// Output that cannot be written (here to a full disk) is a failure: one
// error line and status 1, never status 0 with the output lost.
TEST(Launcher, AFailedWriteToStandardOutputEndsWithAnErrorAndStatus1) {
  CliHome home;
  // The unnamed Registry is destroyed at the end of this statement, so it is not open while the
  // commands run. The row gives list and status something to print.
  Registry(home.registry_path()).upsert("app", "/r/app", "python", "abc", registry::INDEXED_STATUS);
  const std::vector<std::vector<std::string>> commands = {{"--help"}, {"list"}, {"status", "app"}};
  for (const auto& args : commands) {
    // On Linux /dev/full opens normally and then fails each write with ENOSPC, which is errno 28
    // in the expected message.
    const common::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    test_support::Pipe err = test_support::make_pipe();
    std::vector<std::string> argv{trevik_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = common::ChildProcess::spawn(
        argv, {.env = home.environment(), .stdout_fd = full.get(), .stderr_fd = err.write_end.get()});
    // Drops this process's copy of the write end. If the child ended without writing, the read
    // would otherwise see no end of file and wait out its 60 seconds.
    err.write_end.reset();
    EXPECT_EQ(test_support::read_line(err.read_end.get(), std::chrono::seconds(60)),
              "error: [Errno 28] No space left on device: 'standard output'")
        << args[0];
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 1) << args[0];
  }
}

// An error that no handler handles reaches the launcher: one line, status 1.
TEST(Launcher, ReportsAnEscapingErrorOnOneLine) {
  CliHome home;
  // Puts a directory where the registry file belongs, so it cannot be opened as a database.
  std::filesystem::create_directories(home.registry_path());
  const CliResult result = home.run({"list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
  // The exact wording is left open. One line break in total, together with the prefix check, is
  // what establishes the one-line form.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}  // namespace
}  // namespace trevik::cli::testing
