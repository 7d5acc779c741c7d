// The zoekt shard stage with the stand-in zoekt-git-index and real shards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <functional>

#include "common/text.hpp"
#include "fake_programs.hpp"
#include "interfaces/configuration.hpp"
#include "support/errors.hpp"
#include "support/paths.hpp"
#include "tamberlo/git_queries.hpp"
#include "tamberlo/zoekt_stage.hpp"

namespace trevik::tamberlo {
namespace {

using test_support::entry_names;
using test_support::raised_message;
using test_support::TempDir;
using testing::FakeBin;
using testing::PathFirst;

// The text functions are tested on tables, with no program run: the count the indexer announces,
// its report of files skipped on purpose, and the warning worked out from both.
TEST(ZoektCoverage, CountLineAndWarning) {
  // The phrase must match in case and may stand on a later line, and the first match wins: 3 and
  // then 9 gives 3. A number too large for std::int64_t gives nullopt, the same as no number.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> counts = {
      {"attempting to index 12 total files\n", 12},
      {"x\nattempting to index 3 total files\nattempting to index 9 total files\n", 3},
      {"Attempting to index 3 total files", std::nullopt},
      {"indexed 3 files", std::nullopt},
      {"attempting to index 99999999999999999999 total files", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, expected] : counts) EXPECT_EQ(detail::parse_indexed_file_count(output), expected);

  // The stand-in's own count of what it left out on purpose: unreadable files are none of it.
  using Skipped = detail::SkippedOnPurpose;
  // A report is read only at the start of a line, and its last line may lack a newline.
  // `Skipped{}` and nullopt differ: the first says that a report was found and named nothing
  // skipped on purpose, the second that there was no usable report, as when one number overflows.
  const std::vector<std::pair<std::string, std::optional<Skipped>>> reports = {
      {"attempting to index 5 total files\nskipped 6 files: 2 over the size limit, 3 binary, 1 unreadable\n",
       Skipped{.binary = 3, .over_limit = 2}},
      {"skipped 0 files: 0 over the size limit, 0 binary, 0 unreadable", Skipped{}},
      {"zoekt-git-index: warning: skipping x\n"
       "skipped 1 files: 0 over the size limit, 0 binary, 1 unreadable\n",
       Skipped{}},
      {"not at a line's start: skipped 1 files: 1 over the size limit, 0 binary, 0 unreadable", std::nullopt},
      {"skipped 1 files: 99999999999999999999 over the size limit, 0 binary, 0 unreadable", std::nullopt},
      {"attempting to index 5 total files\n", std::nullopt},
  };
  for (const auto& [output, expected] : reports)
    EXPECT_EQ(detail::parse_skipped_report(output), expected) << output;

  // Only a gap larger than the files skipped on purpose is worth a warning.
  const std::vector<std::tuple<std::int64_t, std::string, detail::SkippedOnPurpose, std::string>> warnings = {
      {10,
       "attempting to index 9 total files",
       {},
       "warning: web indexed 9 of 10 git-tracked files — 1 left out for no known reason (besides 0 binary "
       "and 0 "
       "over 2 MiB, skipped on purpose); searchCode results will be incomplete.\n"},
      {10,
       "attempting to index 5 total files",
       {.binary = 2, .over_limit = 1},
       "warning: web indexed 5 of 10 git-tracked files — 2 left out for no known reason (besides 2 binary "
       "and 1 "
       "over 2 MiB, skipped on purpose); searchCode results will be incomplete.\n"},
      {10,
       "attempting to index 5 total files",
       {.binary = 2, .over_limit = 1, .uncommitted = 1},
       "warning: web indexed 5 of 10 git-tracked files — 1 left out for no known reason and 1 staged but not "
       "committed, which text search finds once committed (besides 2 binary and 1 over 2 MiB, skipped on "
       "purpose); searchCode results will be incomplete.\n"},
      {10,
       "attempting to index 7 total files",
       {.binary = 2, .uncommitted = 3},
       "warning: web indexed 7 of 10 git-tracked files — 1 staged but not committed, which text search finds "
       "once committed (besides 2 binary and 0 over 2 MiB, skipped on purpose); searchCode results will be "
       "incomplete.\n"},
      {10, "attempting to index 7 total files", {.binary = 2, .over_limit = 1}, ""},
      {10, "attempting to index 10 total files", {}, ""},
      {10, "attempting to index 11 total files", {}, ""},
      {10, "no count here", {}, ""},
  };
  // The unexplained rest is tracked files minus indexed ones, less those skipped on purpose. 10 -
  // 5 = 5, less 2 binary and 1 over the limit, leaves 2; with 1 uncommitted, 1 stays unexplained.
  // Uncommitted files explain no more than the rest: 10 - 7 = 3, less 2 binary, leaves 1, so the
  // line speaks of 1 staged although `uncommitted` is 3. Nothing is printed when the rest is zero
  // or negative, or when the output holds no count.
  for (const auto& [expected, output, skipped, line] : warnings) {
    ::testing::internal::CaptureStderr();
    detail::warn_on_coverage_shortfall("web", expected, output, skipped);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line) << output;
  }
}

// The whole vector is compared, so a flag added, dropped or moved fails here. The wrapper scripts
// further down depend on this order: they reach the shard directory as `$2`, the argument after
// `-index`.
TEST(ZoektCommand, ArgumentVector) {
  EXPECT_EQ(detail::zoekt_index_cmd("/data/.zoekt", "/src/repo"),
            (std::vector<std::string>{"zoekt-git-index", "-index", "/data/.zoekt", "-incremental=false",
                                      "-submodules=false", "/src/repo"}));
}

// gtest makes a new fixture object for each test, so shards and fake programs never carry over
// between tests. `root_` is the data root handed to the build. `bin_` has no effect until a test
// puts its path on PATH.
class ZoektStageTest : public ::testing::Test {
 protected:
  // Only names the directory; the build is what fills it.
  std::filesystem::path shards() const { return root_ / ".zoekt"; }
  TempDir root_;
  FakeBin bin_;
};

TEST_F(ZoektStageTest, BuildsPinnedShardsAndSaysNothingOfFilesSkippedOnPurpose) {
  test_support::GitRepo repo;
  // 2097153 is 2 * 1024 * 1024 + 1, one byte past 2 MiB.
  std::string large(2097153, 'x');
  large[0] = '\0';  // binary too: counted once, as over the limit
  // Two files are plain text; the other three are to be skipped. The length passed with "\0\1\2"
  // matters, because a std::string built from the bare literal would stop at the first NUL and be
  // empty.
  repo.commit_files({{"a.py", "print(1)\n"},
                     {"b.ts", "export {};\n"},
                     {"blob.bin", std::string("\0\1\2", 3)},
                     {"big.txt", std::string(2097153, 'y')},
                     {"big.bin", large}});
  // The remote's name differs from the slug, so a shard named after the remote instead of the
  // pinned `zoekt.name` would show up in the listing below.
  repo.run_git({"remote", "add", "origin", "https://example.invalid/other-name.git"});
  // blob.bin is the one binary file, while big.txt and big.bin are the two over the limit.
  // Counting big.bin under both headings would explain one missing file too many and could hide a
  // real gap.
  EXPECT_EQ(detail::skipped_on_purpose(repo.root(), detail::ZOEKT_FILE_LIMIT),
            (detail::SkippedOnPurpose{.binary = 1, .over_limit = 2}));
  PathFirst path(bin_.path());
  ::testing::internal::CaptureStderr();
  // The result is the number of files git tracks, skipped ones included, so it is 5 and not the 2
  // that can be indexed.
  const std::int64_t tracked = detail::build_zoekt_shards(repo.root(), "web", root_.path());
  // Silence is the point: 5 tracked less 3 skipped on purpose leaves the 2 text files, so no
  // warning is due.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tracked, 5);
  EXPECT_EQ(common::rstrip(repo.run_git({"config", "--get", "zoekt.name"}).stdout_data), "web");
  EXPECT_EQ(entry_names(shards()), std::vector<std::string>{"web_v16.00000.zoekt"});
}

// "api" begins both other slugs, so a sweep that matched on the bare slug would also delete the
// temporary shards of "api_v2" and "api-gateway".
TEST_F(ZoektStageTest, SweepTouchesOnlyTheSlugsOwnTemporaryShards) {
  // Real shards of three slugs that share a prefix.
  PathFirst path(bin_.path());
  // The repositories outlive the loop because the first one is built again below. Holding them by
  // pointer lets the vector grow without moving them.
  std::vector<std::unique_ptr<test_support::GitRepo>> repos;
  for (const std::string slug : {"api", "api_v2", "api-gateway"}) {
    repos.push_back(std::make_unique<test_support::GitRepo>());
    repos.back()->commit_files({{"main.py", "print('" + slug + "')\n"}});
    detail::build_zoekt_shards(repos.back()->root(), slug, root_.path());
  }
  // Listed in byte order: '-' sorts before '_', and "api_v1" before "api_v2".
  const std::vector<std::string> real = {"api-gateway_v16.00000.zoekt", "api_v16.00000.zoekt",
                                         "api_v2_v16.00000.zoekt"};
  ASSERT_EQ(entry_names(shards()), real);
  // Stranded temporary shards of every slug, and one entry that cannot be deleted.
  const std::vector<std::string> others = {"api-gateway_v16.00000.zoekt.Q7w8e9.tmp",
                                           "api_v2_v16.00000.zoekt.R4t5y6.tmp"};
  for (const auto& name : others) std::filesystem::copy_file(shards() / real[0], shards() / name);
  // Writing a file below this name makes the .tmp entry a directory with something in it, which is
  // the entry the sweep cannot delete.
  test_support::write_file(shards() / "api_v16.00000.zoekt.Dir123.tmp" / "inside", "x");
  // A leftover of an earlier run that the sweep is able to delete, so it must be missing from the
  // final listing.
  test_support::write_file(shards() / "api_v16.00000.zoekt.Zz9.tmp", "stale");

  // A run of "api" whose indexer leaves a temporary shard behind.
  bin_.add("zoekt-git-index", "'" + (test_support::bin_dir() / "zoekt-git-index").string() +
                                  "' \"$@\" || exit $?\n: > \"$2/api_v16.00000.zoekt.Ab12Cd.part0.tmp\"");
  // The wrapper writes its Ab12Cd file only after the real indexer has finished, so the sweep has
  // to come after the indexer to remove it. The directory that cannot be deleted must not make the
  // build fail.
  detail::build_zoekt_shards(repos[0]->root(), "api", root_.path());

  // What stays: the three real shards, the other slugs' temporary ones and the stuck directory.
  // Zz9 and Ab12Cd are gone.
  std::vector<std::string> expected = real;
  expected.insert(expected.end(), others.begin(), others.end());
  expected.push_back("api_v16.00000.zoekt.Dir123.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entry_names(shards()), expected);

  // The sweep's own answer: deleted paths in order, undeletable ones left out.
  test_support::write_file(shards() / "api_v16.00000.zoekt.B2.tmp", "");
  test_support::write_file(shards() / "api_v16.00000.zoekt.A1.tmp", "");
  // B2 was written first, yet A1 comes first in the answer, so the order is by path. The Dir123
  // directory still matches but is left out because it was not deleted.
  EXPECT_EQ(detail::sweep_zoekt_tmp_orphans("api", root_.path()),
            (std::vector<std::filesystem::path>{shards() / "api_v16.00000.zoekt.A1.tmp",
                                                shards() / "api_v16.00000.zoekt.B2.tmp"}));
  // A data root that does not exist gives an empty answer, not an error.
  EXPECT_TRUE(detail::sweep_zoekt_tmp_orphans("api", root_ / "missing").empty());
}

// The real indexer behind a stand-in that counts its runs.
class ZoektReuseTest : public ZoektStageTest {
 protected:
  // Each run appends "run\n" to the log before anything else, so a run that fails later is counted
  // too. `exec` then hands over to the real indexer, whose output and exit status become the
  // script's own.
  ZoektReuseTest() {
    bin_.add("zoekt-git-index", "echo run >> '" + (log_ / "runs").string() + "'\nexec '" +
                                    (test_support::bin_dir() / "zoekt-git-index").string() + "' \"$@\"");
  }
  // Builds for HEAD; true when the indexer ran.
  bool build(const test_support::GitRepo& repo) {
    const auto before = runs();
    // Passing the head commit is what makes reuse possible; the last test of this kind below
    // leaves it out and gets a run each time.
    const detail::ShardBuild build =
        detail::build_zoekt_shards_quietly(repo.root(), "web", root_.path(), repo.head());
    // The build's own claim is checked against the log on every call, so `reused` cannot drift
    // from what really happened.
    EXPECT_EQ(build.reused, runs() == before);
    return runs() != before;
  }
  // The size of the log in bytes, four for each run, and 0 before the first. Callers compare it or
  // expect a step of 4; it is not a number of runs.
  std::size_t runs() const {
    std::error_code ec;
    return std::filesystem::exists(log_ / "runs", ec) ? test_support::read_file(log_ / "runs").size() : 0;
  }
  TempDir log_;
  // As a member it keeps the counting script first on PATH for the whole test. `bin_` belongs to
  // the base class and so is constructed before it.
  PathFirst path_{bin_.path()};
};

TEST_F(ZoektReuseTest, UnchangedInputsLeaveTheIndexerOutAndAnyChangeRunsIt) {
  test_support::GitRepo repo;
  repo.commit_files({{"a.py", "print(1)\n"}});
  const auto head_shard = shards() / "web_v16.00000.zoekt";
  // The changes are applied in turn and pile up, each on the state the previous one left. All but
  // "nothing" must cause exactly one run, even a setting that has no bearing on the shard's
  // contents.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"nothing", [] {}},
      {"a new commit",
       [&] {
         repo.commit_files({{"b.py", "print(2)\n"}});
       }},
      {"the name pinned otherwise",
       [&] {
         // The next build must pin the name back to "web", which the loop checks after every
         // change.
         repo.run_git({"config", "zoekt.name", "other"});
       }},
      {"an unrelated setting",
       [&] {
         repo.run_git({"config", "user.nickname", "x"});
       }},
      {"the head shard removed", [&] { std::filesystem::remove(head_shard); }},
      {"the head shard replaced",
       [&] {
         // The bytes and the name stay the same but the file is another one, so equal contents are
         // not enough for reuse. The copy is made outside the shard directory and then renamed
         // over the shard.
         std::filesystem::copy_file(head_shard, root_ / "copy");
         std::filesystem::rename(root_ / "copy", head_shard);
       }},
      {"another indexer program",
       [&] {
         // This script does what the one before did and differs only by a line end, so it is the
         // program file itself that counts as an input, not its behaviour.
         bin_.add("zoekt-git-index", "echo run >> '" + (log_ / "runs").string() + "'\nexec '" +
                                         (test_support::bin_dir() / "zoekt-git-index").string() +
                                         "' \"$@\"\n");
       }},
      {"a git variable", [&] { ::setenv("GIT_TREVIK_TEST", "1", 1); }},
  };
  // The first build leaves the record that the "nothing" row is compared with.
  ASSERT_TRUE(build(repo));
  for (const auto& [what, change] : changes) {
    change();
    EXPECT_EQ(build(repo), what != "nothing") << what;
    // A second build right after shows that the run recorded the new state; without that, one
    // change would make every later build run.
    EXPECT_FALSE(build(repo)) << what << ", built again";
    EXPECT_EQ(common::rstrip(repo.run_git({"config", "--get", "zoekt.name"}).stdout_data), "web") << what;
    EXPECT_EQ(entry_names(shards()), std::vector<std::string>{"web_v16.00000.zoekt"}) << what;
  }
  // Settings as the last pin left them are not written again for a new commit.
  const auto config = repo.root() / ".git" / "config";
  // git writes its config to a lock file and renames that into place, so a written setting shows
  // as a new inode number even when the text is the same.
  struct stat before_commit {};
  ASSERT_EQ(::stat(config.c_str(), &before_commit), 0);
  repo.commit_files({{"c.py", "print(3)\n"}});
  EXPECT_TRUE(build(repo));
  struct stat after_commit {};
  ASSERT_EQ(::stat(config.c_str(), &after_commit), 0);
  EXPECT_EQ(after_commit.st_ino, before_commit.st_ino);
  ::unsetenv("GIT_TREVIK_TEST");
  // Without a HEAD to build for, the indexer always runs.
  const auto before = runs();
  // Nothing has changed since the last build, so the step of 4 bytes, one run, comes from the
  // left-out head alone.
  detail::build_zoekt_shards_quietly(repo.root(), "web", root_.path());
  EXPECT_EQ(runs(), before + 4);
}

// The record of a build tells whether its indexer indexed, or skipped on
// purpose, fewer files than the index tracks; no record, or one that cannot
// be read, tells nothing.
TEST_F(ZoektReuseTest, RecordTellsWhetherTheIndexerFellShortOfTheTrackedFiles) {
  test_support::GitRepo repo;
  repo.commit_files({{"a.py", "print(1)\n"}, {"b.py", "print(2)\n"}, {"blob.bin", std::string("\0\1", 2)}});
  // No build has happened yet, so there is no record and the answer is false.
  EXPECT_FALSE(detail::shard_inputs_recorded_short("web", root_.path(), 1));
  ASSERT_TRUE(build(repo));
  // Two files indexed and one binary skipped on purpose cover 3 tracked files; a fourth, in the
  // next line, is more than the record accounts for.
  EXPECT_FALSE(detail::shard_inputs_recorded_short("web", root_.path(), 3));
  EXPECT_TRUE(detail::shard_inputs_recorded_short("web", root_.path(), 4));
  EXPECT_FALSE(detail::shard_inputs_recorded_short("api", root_.path(), 4));
  // The count is now a word instead of digits. The same question that gave true before gives
  // false, so a damaged record is not taken as a shortfall.
  test_support::write_file(configuration::shard_build_cache("web", root_.path()) / "inputs",
                           "trevik shard inputs 2\nhash\nindexed two\n");
  EXPECT_FALSE(detail::shard_inputs_recorded_short("web", root_.path(), 4));
}

TEST_F(ZoektReuseTest, SettingsThatReachOtherFilesAndIndexerWarningsAreNeverTrusted) {
  test_support::GitRepo repo;
  repo.commit_files({{"a.py", "print(1)\n"}});
  // The included file can change without the config file changing, so both builds that follow must
  // run although nothing happens between them.
  repo.run_git({"config", "include.path", "../extra.config"});
  EXPECT_TRUE(build(repo));
  EXPECT_TRUE(build(repo));
  repo.run_git({"config", "--unset", "include.path"});
  // Removing the include runs the indexer once more, and that run can be recorded again, as the
  // reuse after it shows.
  EXPECT_TRUE(build(repo));
  EXPECT_FALSE(build(repo));
  // A blob git cannot read is skipped with a warning: a later run may read it.
  bin_.add("zoekt-git-index", "echo run >> '" + (log_ / "runs").string() + "'\n'" +
                                  (test_support::bin_dir() / "zoekt-git-index").string() +
                                  "' \"$@\" || exit $?\necho 'zoekt-git-index: warning: skipping x' >&2");
  // The changed script alone would explain the first run. The second, with nothing changed, shows
  // that a run which warned is not reused.
  EXPECT_TRUE(build(repo));
  EXPECT_TRUE(build(repo));
}

// The counts come from the stand-in's own report (kept with its recorded
// inputs when it is left out) or, from an indexer that does not tell them,
// through git; either way a binary file staged since HEAD is no shortfall.
TEST_F(ZoektReuseTest, CountsOfFilesSkippedOnPurposeFollowTheIndex) {
  const std::string real = (test_support::bin_dir() / "zoekt-git-index").string();
  // The second script sends the indexer's stderr to a file and passes on all but the "skipped"
  // line. It ends with `exit 0` because grep fails when it prints nothing, while a failure of the
  // indexer itself leaves earlier through `exit $?`.
  const std::vector<std::pair<std::string, std::string>> indexers = {
      {"the stand-in", "exec '" + real + "' \"$@\""},
      {"an indexer that does not tell them",
       "'" + real + "' \"$@\" 2> \"$2/../err\" || exit $?\ngrep -v '^skipped' \"$2/../err\" >&2; exit 0"},
  };
  for (const auto& [what, script] : indexers) {
    SCOPED_TRACE(what);
    bin_.add("zoekt-git-index", "echo run >> '" + (log_ / "runs").string() + "'\n" + script);
    // Each indexer gets its own data root, so the record left by the first cannot serve the
    // second.
    const TempDir root;
    test_support::GitRepo repo;
    repo.commit_files({{"a.py", "print(1)\n"}, {"blob.bin", std::string("\0\1", 2)}});
    // Only the check is captured, not the build. `tracked` is whatever the caller passes and is
    // not taken from the repository, which lets the last call claim 5 files where 3 are tracked.
    auto coverage = [&](std::int64_t tracked) {
      const detail::ShardBuild build =
          detail::build_zoekt_shards_quietly(repo.root(), "web", root.path(), repo.head());
      ::testing::internal::CaptureStderr();
      detail::check_shard_coverage(repo.root(), "web", root.path(), repo.head(), tracked, build);
      return ::testing::internal::GetCapturedStderr();
    };
    const auto before = runs();
    // The first call runs the indexer and the second reuses its shard; both must find 1 indexed +
    // 1 binary = 2.
    EXPECT_EQ(coverage(2), "");
    EXPECT_EQ(coverage(2), "");
    EXPECT_EQ(runs(), before + 4);  // one run: "run\n"
    // A binary file staged but not committed: HEAD's shard holds one file of
    // the index's three, two of them binary.
    repo.write("other.bin", std::string("\0\2", 2));
    // Never added to the index, so it must not be counted as binary, staged or tracked.
    repo.write("other.txt", "text\n");
    repo.run_git({"add", "other.bin"});
    // 1 indexed + 2 binary = 3. Staging moves neither HEAD nor the recorded inputs, so the shard
    // is reused while the binary count follows the index.
    EXPECT_EQ(coverage(3), "");
    EXPECT_EQ(coverage(3), "");
    EXPECT_EQ(runs(), before + 4);  // one run: "run\n"
    // 5 - 1 = 4, less the 2 binary files, leaves 2 to warn about, also on a reused shard.
    EXPECT_EQ(
        coverage(5),
        "warning: web indexed 1 of 5 git-tracked files — 2 left out for no known reason (besides 2 binary "
        "and 0 over 2 MiB, skipped on purpose); searchCode results will be incomplete.\n");
  }
}

// Settings that name the slug once and plainly already are left as they
// are with no pin record (a data directory of its own): git would write
// the same setting again. Settings given twice, or git config sent to
// another file, still go through git, with its error.
TEST_F(ZoektStageTest, SettingsNamingTheSlugAlreadyAreNotPinnedAgain) {
  test_support::GitRepo repo;
  repo.commit_files({{"a.py", "print(1)\n"}});
  repo.run_git({"config", "zoekt.name", "web"});
  const auto config = repo.root() / ".git" / "config";
  // The inode number changes when git rewrites the file, so an equal number means that no setting
  // was written.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(config.c_str(), &st), 0);
    return st.st_ino;
  };
  PathFirst path(bin_.path());
  const auto named = inode();
  // The temporary directory lives to the end of this statement, so each build starts with a data
  // root that holds no record.
  detail::build_zoekt_shards(repo.root(), "web", TempDir().path());
  EXPECT_EQ(inode(), named) << "named already";
  {
    // GIT_CONFIG makes `git config` use another file, so the name in the repository's own settings
    // proves nothing and the pin must be written there.
    const TempDir elsewhere;
    const test_support::ScopedEnv variable("GIT_CONFIG", (elsewhere.path() / "config").c_str());
    detail::build_zoekt_shards(repo.root(), "web", TempDir().path());
    EXPECT_EQ(test_support::read_file(elsewhere.path() / "config"), "[zoekt]\n\tname = web\n");
    EXPECT_EQ(inode(), named) << "settings in another file";
  }
  // The name now stands twice, both times as "web". git refuses to replace several values with
  // one, and that refusal must reach the caller.
  test_support::write_file(config, test_support::read_file(config) + "[zoekt]\n\tname = web\n");
  const std::string twice = raised_message<IndexingError>(
      [&] { detail::build_zoekt_shards(repo.root(), "web", TempDir().path()); }, "IndexingError");
  // `rfind` with position 0 tests for a prefix; git's own words follow it and are not compared.
  EXPECT_EQ(twice.rfind("git config zoekt.name failed (git -C " + repo.root().string() +
                            " config zoekt.name web):\n",
                        0),
            0u)
      << twice;
}

TEST_F(ZoektStageTest, RequiredStepFailuresRaise) {
  test_support::GitRepo repo;
  repo.commit_files({{"a.py", "print(1)\n"}});
  {
    // PATH is replaced, not extended: git must be found in the system directories, while
    // zoekt-git-index must not be found at all.
    test_support::ScopedEnv path("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str());
    EXPECT_EQ(
        raised_message<MissingBinaryError>(
            [&] { detail::build_zoekt_shards(repo.root(), "web", root_.path()); }, "MissingBinaryError"),
        "zoekt-git-index failed: zoekt-git-index not found on PATH — run setup.sh");
    // The name was pinned before the indexer was looked for.
    EXPECT_EQ(common::rstrip(repo.run_git({"config", "--get", "zoekt.name"}).stdout_data), "web");
  }
  bin_.add("zoekt-git-index", "echo out; echo err >&2; exit 1");
  PathFirst path(bin_.path());
  // The message holds the whole command, then stdout and stderr with a newline between them. As
  // "out\n" ends in a newline itself, a blank line appears.
  EXPECT_EQ(raised_message<IndexingError>(
                [&] { detail::build_zoekt_shards(repo.root(), "web", root_.path()); }, "IndexingError"),
            "zoekt-git-index failed (zoekt-git-index -index " + shards().string() +
                " -incremental=false -submodules=false " + repo.root().string() + "):\nout\n\nerr\n");
  // The failing indexer is still in place, yet the error names `git config`, so the pin comes
  // first and its failure stops the build.
  TempDir not_a_repo;
  const std::string pin_failure = raised_message<IndexingError>(
      [&] { detail::build_zoekt_shards(not_a_repo.path(), "web", root_.path()); }, "IndexingError");
  EXPECT_EQ(pin_failure.rfind("git config zoekt.name failed (git -C " + not_a_repo.path().string() +
                                  " config zoekt.name web):\n",
                              0),
            0u)
      << pin_failure;
}

}  // namespace
}  // namespace trevik::tamberlo
