// Slug and path ownership, the persisted choices with the watch suppression
// rule, and failure recording, against a real registry database.
#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "interfaces/configuration.hpp"
#include "support/errors.hpp"
#include "support/temp_repo.hpp"
#include "tamberlo/choices.hpp"
#include "tamberlo/failure_recording.hpp"
#include "tamberlo/ownership.hpp"

namespace trevik::tamberlo {
namespace {

using registry::RegisteredRepo;
using registry::Registry;
using test_support::raised_message;
using test_support::TempDir;

// Every test gets its own temporary directory and a new registry database inside it, so rows and
// symbolic links from one test can't reach another.
class RegistryStagesTest : public ::testing::Test {
 protected:
  RegistryStagesTest() : registry_(base_ / "registry.db") {}

  // Writes straight to the registry without calling the ownership checks, so a test can set up
  // rows those checks would refuse, such as two slugs on one path. The path is passed as spelled,
  // not canonicalised first; several tests depend on that. Language and status are fixed because
  // no test here looks at them on a row made this way.
  void add_row(const std::string& slug, const std::filesystem::path& path,
               registry::UpsertOptions options = {}) {
    registry_.upsert(slug, path.string(), "python", std::nullopt, "indexed", options);
  }
  // Creates the directory before returning it, so the result exists on disk. Tests that need a
  // path which is gone build it from base_ directly, or remove the directory afterwards.
  std::filesystem::path dir(const std::string& relative) const {
    std::filesystem::create_directories(base_ / relative);
    return base_ / relative;
  }

  // Must stay declared before registry_: members are constructed in declaration order and
  // destroyed in reverse. The directory therefore exists when the database is opened in it, and
  // outlives the open connection.
  TempDir base_;
  Registry registry_;
};

// Builds the complete expected text, so a change in wording fails the tests. The refused path
// appears twice, once as the conflict and once inside the suggested command, while the slug's
// registered path appears once.
std::string bound_message(const std::string& slug, const std::filesystem::path& registered,
                          const std::filesystem::path& path) {
  return "slug '" + slug + "' is already bound to " + registered.string() + ", not " + path.string() +
         ". Index this repo under a different name with `trevik index " + path.string() +
         " --slug <name>`, or run `trevik forget " + slug + "` first.";
}

// Takes the path being indexed and the slug that already holds it. The slug the caller asked for
// is not part of the message.
std::string duplicate_message(const std::filesystem::path& path, const std::string& other) {
  return path.string() + " is already indexed as '" + other + "'. One slug per repo — run `trevik forget " +
         other + "` first, or reindex that slug instead.";
}

// The two forms differ in what they accept: the lenient one resolves what exists and keeps a
// missing tail, the strict one throws unless the whole path exists.
TEST_F(RegistryStagesTest, CanonicalForms) {
  const auto app = dir("app");
  std::filesystem::create_directory_symlink(app, base_ / "link");
  // Pairs of spelling and canonical result. For "link//gone", the link resolves to app, the
  // doubled slash collapses, and the missing "gone" is appended, giving app/gone. In
  // "missing/../app" the missing part cancels out, although it was never on disk.
  const std::vector<std::pair<std::string, std::filesystem::path>> lenient = {
      {(base_ / "app/").string(), app},           {(base_ / "link").string(), app},
      {(base_ / "app/./x/../").string(), app},    {(base_ / "missing/sub/").string(), base_ / "missing/sub"},
      {(base_ / "missing/../app").string(), app}, {(base_ / "link//gone").string(), app / "gone"},
  };
  for (const auto& [given, expected] : lenient) EXPECT_EQ(detail::lenient_path(given), expected) << given;
  EXPECT_EQ(detail::strict_path(base_ / "link/"), app);
  EXPECT_THROW(detail::strict_path(base_ / "missing"), common::OSError);
  // A link that points to itself can't be resolved at all. Lenient handling covers missing parts
  // only, so this still throws.
  std::filesystem::create_symlink(base_ / "loop", base_ / "loop");
  EXPECT_THROW(detail::lenient_path(base_ / "loop" / "x"), common::OSError);
}

// The bare calls in this test are checks too: an accepted path returns normally, and an exception
// would fail the test. Refusal needs both a different canonical path and a registered path that
// still exists.
TEST_F(RegistryStagesTest, OnePathPerSlug) {
  const auto app = dir("a/app");
  const auto other = dir("b/app");
  // Empty registry, and the normal reindex.
  detail::reject_slug_bound_to_another_path(registry_, "app", app);
  add_row("app", app);
  detail::reject_slug_bound_to_another_path(registry_, "app", app);
  // Both directories are named app and both exist, so this is a real conflict and not a moved
  // repository.
  EXPECT_EQ(raised_message<IndexingError>(
                [&] { detail::reject_slug_bound_to_another_path(registry_, "app", other); }, "IndexingError"),
            bound_message("app", app, other));
  // A stored path that no longer exists is a move.
  add_row("gone", base_ / "gone/app");
  // "gone/app" was never created, so the slug may be taken over by another path even though its
  // row is still there.
  detail::reject_slug_bound_to_another_path(registry_, "gone", other);
  // A stored non-canonical path is compared in canonical form.
  add_row("dotted", base_ / "a/../a/app/");
  // The stored "a/../a/app/" reduces to a/app. Compared as plain text it would look like another
  // path and a normal reindex would be refused.
  detail::reject_slug_bound_to_another_path(registry_, "dotted", app);
}

// The reverse of the previous rule: here the path is fixed and rows under other slugs are searched
// for it. A row under the same slug is no conflict, otherwise no repository could be reindexed.
TEST_F(RegistryStagesTest, OneSlugPerPath) {
  const auto app = dir("app");
  std::filesystem::create_directory_symlink(app, base_ / "link");
  detail::reject_duplicate_slug_for_path(registry_, "web", app);
  add_row("app", base_ / "link");                                 // stored through a symbolic link
  detail::reject_duplicate_slug_for_path(registry_, "app", app);  // its own row
  // The row holds the link, yet the message shows app, the path that was passed in.
  EXPECT_EQ(raised_message<IndexingError>(
                [&] { detail::reject_duplicate_slug_for_path(registry_, "web", app); }, "IndexingError"),
            duplicate_message(app, "app"));
  // Letter case makes another path; unresolvable stored paths are skipped.
  const auto upper = dir("App");
  // Resolving this row's path throws, as CanonicalForms shows for the same kind of loop. One such
  // row must not block indexing of unrelated repositories.
  std::filesystem::create_symlink(base_ / "loop", base_ / "loop");
  add_row("looped", base_ / "loop/app");
  // One call covers both rules: it has to pass over the "app" row, which differs only in letter
  // case, and the "looped" row, which can't be resolved.
  detail::reject_duplicate_slug_for_path(registry_, "web", upper);
}

// The order of lookup matters: a row for the path decides first, and only without one is a slug
// derived from the base name and checked for a conflict. Rows accumulate through the test, so
// later steps depend on earlier ones.
TEST_F(RegistryStagesTest, SlugForAPath) {
  const auto app = dir("a/app");
  const auto other = dir("b/app");
  const auto legacy = dir("c/shared");
  // Empty registry: the base name's slug.
  EXPECT_EQ(resolve_slug_for_path(registry_, base_ / "a/My App/"), "my-app");
  // A registered path keeps its slug, however the path is written.
  add_row("custom", app);
  // The base name alone would give "app"; getting "custom" shows that the registered row wins over
  // derivation.
  EXPECT_EQ(resolve_slug_for_path(registry_, base_ / "a/./app/"), "custom");
  // Two legacy rows share a path: the first in registry order (by slug) wins.
  add_row("zzz", legacy);
  // Added after "zzz" on purpose: if insertion order decided, the answer would be "zzz".
  add_row("aaa", legacy);
  EXPECT_EQ(resolve_slug_for_path(registry_, legacy), "aaa");
  // The derived slug is bound to another existing path...
  add_row("app", app);
  // The path b/app has no row, so its base name gives "app". That slug belongs to a/app, which
  // exists, so resolving throws the same message as the direct ownership check.
  EXPECT_EQ(raised_message<IndexingError>([&] { resolve_slug_for_path(registry_, other); }, "IndexingError"),
            bound_message("app", app, other));
  // ...or to a path that is gone: the derived slug is fine.
  const auto moved = dir("d/moved");
  add_row("moved", moved);
  // The directory has to go before the next call. While d/moved existed, deriving "moved" for
  // e/moved would be a conflict like the one above.
  std::filesystem::remove(moved);
  EXPECT_EQ(resolve_slug_for_path(registry_, dir("e/moved")), "moved");
  // The root has no base name from which a slug could be made.
  EXPECT_THROW(resolve_slug_for_path(registry_, "/"), configuration::InvalidValueError);
}

// ---------------------------------------------------------------------------

TEST_F(RegistryStagesTest, ChoicesKeepTheStoredValueUnlessGiven) {
  // No row: the defaults.
  EXPECT_TRUE(detail::resolve_scip_enabled(registry_, "web", std::nullopt));
  EXPECT_EQ(detail::resolve_scheme(registry_, "web", std::nullopt), std::nullopt);
  EXPECT_EQ(detail::resolve_language(registry_, "web", std::nullopt), std::nullopt);
  EXPECT_EQ(detail::resolve_semantic_include(registry_, "web", std::nullopt), std::vector<std::string>{});

  // The stored values all differ from the defaults checked above, so a result that ignores the row
  // can't pass by accident.
  add_row("web", base_ / "web",
          {.scheme_override = "App",
           .semantic_include = {"docs/", "gen/"},
           .language_override = "python",
           .scip_enabled = false});
  EXPECT_FALSE(detail::resolve_scip_enabled(registry_, "web", std::nullopt));
  EXPECT_TRUE(detail::resolve_scip_enabled(registry_, "web", true));
  EXPECT_EQ(detail::resolve_scheme(registry_, "web", std::nullopt), "App");
  // An empty string is a given value and replaces "App"; only nullopt means that nothing was
  // given. Testing for emptiness instead would make it impossible to clear a stored scheme.
  EXPECT_EQ(detail::resolve_scheme(registry_, "web", ""), "");
  EXPECT_EQ(detail::resolve_language(registry_, "web", std::nullopt), "python");
  EXPECT_EQ(detail::resolve_language(registry_, "web", "java"), "java");
  EXPECT_EQ(detail::resolve_semantic_include(registry_, "web", std::nullopt),
            (std::vector<std::string>{"docs/", "gen/"}));
  // The same distinction for lists: an explicit empty list replaces the two stored entries, while
  // nullopt above keeps them.
  EXPECT_EQ(detail::resolve_semantic_include(registry_, "web", std::vector<std::string>{}),
            std::vector<std::string>{});
}

// A supported override passes without a result to inspect, so the first call only has to return.
// The message names the slug and the stored value, then the supported languages in alphabetical
// order.
TEST(LanguageOverride, StaleOverrideNamesTheSupportedLanguages) {
  detail::validate_language_override("web", "python");
  EXPECT_EQ(raised_message<UnsupportedLanguageError>(
                [] { detail::validate_language_override("web", "kotlin"); }, "UnsupportedLanguageError"),
            "'web' has a persisted language override 'kotlin' that is no longer supported (expected one of "
            "['java', 'python', 'swift', 'typescript'])");
}

// Starts from a row and arguments for which SCIP is suppressed, then varies the conditions one at
// a time. Each false case therefore shows that its own condition is enough to let SCIP run again.
TEST(ScipSuppressed, EveryConditionCounts) {
  RegisteredRepo failed;
  failed.slug = "web";
  failed.language = "python";
  failed.scip_state = "failed";
  failed.scip_failed_at_sha = "abc";
  failed.language_override = "python";
  failed.scheme_override = "App";
  // The head equals the row's scip_failed_at_sha, which is what ties suppression to one commit.
  // Language, scheme and explicit_scip keep their defaults, meaning that this run asked for
  // nothing in particular.
  const detail::SuppressionArgs watch{.watch = true, .scip_enabled = true, .head = "abc"};

  struct Case {
    std::string label;
    std::optional<RegisteredRepo> entry;
    detail::SuppressionArgs args;
    bool expected;
  };
  // Works on a copy of the failed row, so changes don't carry over between cases.
  auto with = [&](auto change) {
    RegisteredRepo row = failed;
    change(row);
    return std::optional<RegisteredRepo>(row);
  };
  auto args_with = [&](auto change) {
    detail::SuppressionArgs args = watch;
    change(args);
    return args;
  };
  // Giving a language or scheme counts as a new request only if it differs from the persisted
  // choice: "App" over a stored "App" stays suppressed, "Other" does not. The comparison is with
  // language_override, not with the row's language, so asking for "python" without an override is
  // new although the row already says python.
  const std::vector<Case> cases = {
      {"watch_at_the_failed_head", failed, watch, true},
      {"unavailable_counts_too", with([](auto& r) { r.scip_state = "unavailable"; }), watch, true},
      {"explicit_run", failed, args_with([](auto& a) { a.watch = false; }), false},
      {"no_row", std::nullopt, watch, false},
      {"scip_off", failed, args_with([](auto& a) { a.scip_enabled = false; }), false},
      {"row_language_without_indexer", with([](auto& r) { r.language = "unknown"; }), watch, false},
      {"available", with([](auto& r) { r.scip_state = "available"; }), watch, false},
      {"unsupported", with([](auto& r) { r.scip_state = "unsupported"; }), watch, false},
      {"disabled", with([](auto& r) { r.scip_state = "disabled"; }), watch, false},
      {"no_state", with([](auto& r) { r.scip_state.reset(); }), watch, false},
      {"new_commit", failed, args_with([](auto& a) { a.head = "def"; }), false},
      {"no_failed_at_sha", with([](auto& r) { r.scip_failed_at_sha.reset(); }), watch, false},
      {"explicit_scip_retries", failed, args_with([](auto& a) { a.explicit_scip = true; }), false},
      {"same_language_as_override", failed, args_with([](auto& a) { a.language = "python"; }), true},
      {"other_language", failed, args_with([](auto& a) { a.language = "java"; }), false},
      {"language_without_override", with([](auto& r) { r.language_override.reset(); }),
       args_with([](auto& a) { a.language = "python"; }), false},
      {"same_scheme", failed, args_with([](auto& a) { a.scheme = "App"; }), true},
      {"other_scheme", failed, args_with([](auto& a) { a.scheme = "Other"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::scip_suppressed(c.entry, c.args), c.expected) << c.label;
}

// ---------------------------------------------------------------------------

TEST_F(RegistryStagesTest, FailureRecordingWritesTheRowQuietly) {
  ::testing::internal::CaptureStderr();
  // There is no row for "web" yet, so recording has to create one and not just update it. The
  // short reason and the full output are separate arguments and end up in separate columns.
  detail::record_failure_best_effort(registry_, "web", base_ / "web", "unknown", "boom", "boom\nmore");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto row = registry_.get("web");
  // Asserted, not expected, because the lines below dereference the row.
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->status_origin, registry::ORIGIN_FAILED_HARD);
  EXPECT_EQ(row->status_reason, "boom");
  EXPECT_EQ(row->status_stderr, "boom\nmore");
  EXPECT_EQ(row->path, (base_ / "web").string());
  EXPECT_EQ(row->language, "unknown");
}

// When the registry refuses the write, the call must still return normally: an exception here
// would replace the original failure the caller is about to report.
TEST_F(RegistryStagesTest, FailedRecordingCostsOneWarningLine) {
  // The first value is an SQL literal, quotes included, and the second is the summary expected
  // from it. Leading blank lines are skipped, the first line with text keeps its indentation, and
  // "more" is dropped. A message of white space alone falls back to the error's type name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'\n\n  disk full\nmore'", "  disk full"},
      {"' \t '", "SqliteError"},
  };
  for (const auto& [raise, summary] : cases) {
    // A second connection to the same file. The trigger is stored in the database schema, so it
    // also stops the insert made through registry_. Dropping it first lets the second round
    // install its own message under the same name.
    common::Database db = common::Database::open(base_ / "registry.db");
    db.exec(
        "DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse BEFORE INSERT ON repos "
        "BEGIN SELECT RAISE(ABORT, " +
        raise + "); END;");
    ::testing::internal::CaptureStderr();
    detail::record_failure_best_effort(registry_, "web", base_ / "web", "python", "boom", "boom");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: recording the failed run for web also failed — " + summary +
                  "; the original failure (boom) is still raised and reported, but the registry row was not "
                  "updated.\n");
    // The trigger aborts before the insert, so no partial row may be left behind.
    EXPECT_FALSE(registry_.get("web"));
  }
}

// Reduces an error to one line: the first line with text, untrimmed, so both the indent and the
// trailing space of "  first " remain.
TEST(FailureSummary, SaysWhyElseFallsBackToTheTypeName) {
  EXPECT_EQ(detail::failure_summary(IndexingError("\n  \n  first \nsecond")), "  first ");
  // A step failure puts its command in parentheses and its output on the following lines. The
  // summary drops the command and joins the first output line, so "git failed (...):" and "fatal:
  // bad" become "git failed: fatal: bad".
  EXPECT_EQ(detail::failure_summary(IndexingError("git failed (git -C x ls-files):\nfatal: bad\n\n")),
            "git failed: fatal: bad");
  // With no usable text the type name is all that is left. The project's error gives its bare
  // name, while a standard exception gives its qualified one.
  EXPECT_EQ(detail::failure_summary(MissingBinaryError(" ")), "MissingBinaryError");
  EXPECT_EQ(detail::failure_summary(std::runtime_error("")), "std::runtime_error");
}

}  // namespace
}  // namespace trevik::tamberlo
