// The external step runner and the git queries, with real child processes
// and real git repositories.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/process.hpp"
#include "common/text.hpp"
#include "fake_programs.hpp"
#include "support/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"
#include "tamberlo/git_queries.hpp"
#include "tamberlo/language_detection.hpp"
#include "tamberlo/run_step.hpp"

namespace trevik::tamberlo {
namespace {

using detail::run;
using detail::StepOptions;
using test_support::raised_message;
using testing::FakeBin;

// Runs the step in a directory that exists, so a failure in these tests comes from the program or
// its environment and not from the working directory.
StepOptions in_tmp(std::string step, std::map<std::string, std::string> env = {}) {
  return StepOptions{
      .cwd = std::filesystem::temp_directory_path(), .step = std::move(step), .env = std::move(env)};
}

// An empty overlay must not be taken as an empty environment. Comparing the whole output of env
// catches a lost variable, and the marker shows that the output really came from this process.
TEST(StepRunner, EmptyEnvironmentOverlayIsTheProcessEnvironment) {
  test_support::ScopedEnv marker("TREVIK_STEP_MARKER", "kept");
  const auto plain = run({"env"}, in_tmp("env"));
  const auto overlaid = run({"env"}, in_tmp("env", {}));
  EXPECT_EQ(plain.stdout_text, overlaid.stdout_text);
  EXPECT_NE(plain.stdout_text.find("TREVIK_STEP_MARKER=kept\n"), std::string::npos);
}

// The overlay has to apply before the program is looked up, not only inside the child. The output
// shows all three effects: PATH is replaced, the marker is inherited and EXTRA is added.
TEST(StepRunner, OverriddenPathIsWhereTheProgramIsFoundAndTheRestIsKept) {
  FakeBin bin;
  bin.add("only-here", "echo \"$PATH|$TREVIK_STEP_MARKER|$EXTRA\"");
  test_support::ScopedEnv marker("TREVIK_STEP_MARKER", "inherited");
  const auto step = run({"only-here"}, in_tmp("probe", {{"PATH", bin.path().string()}, {"EXTRA", "x"}}));
  EXPECT_EQ(step.stdout_text, bin.path().string() + "|inherited|x\n");
  // Without the override the program is not on PATH.
  EXPECT_THROW(run({"only-here"}, in_tmp("probe")), MissingBinaryError);
}

// The child prints where its descriptor 0 points. With /dev/null there, a program that reads
// standard input gets end of file at once and can't hang waiting for a terminal.
TEST(StepRunner, SuccessReturnsBothStreamsAndStdinIsDevNull) {
  const auto step = run({"sh", "-c", "readlink /proc/self/fd/0; echo warn >&2"}, in_tmp("probe"));
  EXPECT_EQ(step.returncode, 0);
  EXPECT_EQ(step.stdout_text, "/dev/null\n");
  EXPECT_EQ(step.stderr_text, "warn\n");
}

// Caught through the base class, as callers handling any step failure would do; type_name still
// tells the precise kind. The message opens with the step's label, which can differ from the
// program name, and the underlying start error stays reachable through cause().
TEST(StepRunner, MissingProgramIsMissingBinaryErrorCaughtAsIndexingError) {
  try {
    run({"trevik-no-such-program", "index"}, in_tmp("scip-foo index"));
    FAIL() << "no error";
  } catch (const IndexingError& e) {
    EXPECT_EQ(e.type_name(), "MissingBinaryError");
    EXPECT_EQ(std::string(e.what()),
              "scip-foo index failed: trevik-no-such-program not found on PATH — run setup.sh");
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST(StepRunner, NonZeroExitCarriesArgvAndNormalisedOutput) {
  // CR LF and lone CR become LF; an undecodable byte becomes U+FFFD.
  const std::string script = "printf 'a\\r\\nb\\rc\\377'; printf 'e\\r\\n' >&2; exit 2";
  // The expected text is the label, the arguments joined by spaces, then standard output, a
  // newline and standard error. The byte written as \377 can't occur in UTF-8, so it arrives as
  // the three bytes of U+FFFD.
  const std::string message = raised_message<IndexingError>(
      [&] {
        run({"sh", "-c", script}, in_tmp("lbl"));
      },
      "IndexingError");
  EXPECT_EQ(message, "lbl failed (sh -c " + script + "):\na\nb\nc\xEF\xBF\xBD\ne\n");
}

// A child ended by a signal never returns an exit status of its own, yet the step has to fail like
// any other. Here $$ is the shell's own process id.
TEST(StepRunner, ChildKilledBySignalFailsTheStep) {
  const std::string message = raised_message<IndexingError>(
      [&] {
        run({"sh", "-c", "kill -9 $$"}, in_tmp("killed"));
      },
      "IndexingError");
  // Both streams are empty, so what remains is the newline after the header and the one between
  // the streams.
  EXPECT_EQ(message, "killed failed (sh -c kill -9 $$):\n\n");
}

// A missing directory and a missing program can both surface as "no such file" when a child is
// started. The error has to name the directory, or the user would be sent to install a program
// that is already there.
TEST(StepRunner, MissingWorkingDirectoryIsNotAMissingProgram) {
  test_support::TempDir tmp;
  const auto gone = tmp / "gone";
  const std::string message = raised_message<common::OSError>(
      [&] {
        run({"sh", "-c", "true"}, StepOptions{.cwd = gone, .step = "s"});
      },
      "OSError");
  EXPECT_NE(message.find(gone.string()), std::string::npos) << message;
  EXPECT_EQ(message.find("not found on PATH"), std::string::npos) << message;
}

// In "\r\r\n" the first CR stands alone and the second belongs to the CR LF pair, which makes two
// line feeds, not three. A cut-off two-byte character becomes U+FFFD, while a complete one before
// a CR is left intact.
TEST(StepRunner, DecodeOutputTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"a\r\n\r\nb", "a\n\nb"},
                                                                  {"\r\r\n", "\n\n"},
                                                                  {"x\xC3", "x\xEF\xBF\xBD"},
                                                                  {"\xC3\xA9\r", "\xC3\xA9\n"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(detail::decode_output(bytes), text) << bytes;
}

// ---------------------------------------------------------------------------

TEST(GitQueries, DirectoryThatIsNoRepositoryIsNeverReportedAsHavingNoCommits) {
  test_support::TempDir plain;
  // Covers a directory that exists but holds no repository, and one that doesn't exist; both must
  // give the same error type.
  for (const auto& path : {plain.path(), plain / "missing"}) {
    const std::string message =
        raised_message<NotAGitRepositoryError>([&] { detail::git_head(path); }, "NotAGitRepositoryError");
    // rfind with position 0 tests for a prefix. What follows is git's own wording, which may vary
    // between installations, so only the start and the closing parenthesis are checked.
    EXPECT_EQ(
        message.rfind(path.string() + " is not a git repository (git rev-parse --is-inside-work-tree: ", 0),
        0u)
        << message;
    EXPECT_EQ(message.back(), ')');
  }
  // Listing the index reports the same error type but names its own command, git ls-files, so the
  // message tells which query failed.
  const std::string listing = raised_message<NotAGitRepositoryError>(
      [&] { detail::git_index_entries(plain.path()); }, "NotAGitRepositoryError");
  EXPECT_EQ(listing.rfind(plain.path().string() + " is not a git repository (git ls-files: ", 0), 0u)
      << listing;
  EXPECT_THROW(detail::tracked_blob_count(plain.path()), NotAGitRepositoryError);
}

TEST(GitQueries, RepositoryWithoutCommits) {
  test_support::GitRepo repo;
  ensure_git_repo(repo.root());
  // git answers 0 inside .git too, but says it is outside the work tree.
  EXPECT_THROW(ensure_git_repo(repo.root() / ".git"), NotAGitRepositoryError);
  // git rev-parse HEAD fails here too, but the directory is a repository, so the error must be the
  // plain IndexingError about missing commits and not NotAGitRepositoryError.
  const std::string message =
      raised_message<IndexingError>([&] { detail::git_head(repo.root()); }, "IndexingError");
  EXPECT_EQ(message.rfind(repo.root().string() + " has no commits yet (git rev-parse HEAD: ", 0), 0u)
      << message;
  // An empty index is a valid answer, unlike a missing HEAD: the listing and the count succeed
  // with nothing in them.
  EXPECT_TRUE(detail::git_index_entries(repo.root()).empty());
  EXPECT_EQ(detail::tracked_blob_count(repo.root()), 0);
}

TEST(GitQueries, HeadAndOddNamesComeBackWholeAndGitlinksAreNotBlobs) {
  test_support::GitRepo repo;
  // Names that break line-based or quoted output: a space, a tab, a line feed, a non-ASCII letter
  // and a byte that isn't valid UTF-8. They must come back byte for byte, so paths can't pass
  // through the decoding used for a step's output.
  const std::vector<std::string> names = {"a b.py", "tab\there.ts", "line\nfeed.py", "caf\xC3\xA9.ts",
                                          "bad\xFF.py"};
  for (const auto& name : names) repo.write(name, "x\n");
  repo.add_all();
  const std::string head = repo.commit("files");
  // A gitlink entry, as a submodule leaves in the index.
  repo.run_git({"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
  repo.commit("submodule");
  EXPECT_EQ(detail::git_head(repo.root()), repo.head());
  std::vector<std::string> tracked;
  for (const auto& entry : detail::git_index_entries(repo.root())) tracked.push_back(entry.path);
  // Both lists are sorted because git's index order differs from the order in which the names are
  // written above.
  std::sort(tracked.begin(), tracked.end());
  std::vector<std::string> expected = names;
  expected.push_back("sub");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tracked, expected);
  // The listing has six entries, but "sub" is a gitlink and not a blob, which leaves the five
  // files.
  EXPECT_EQ(detail::tracked_blob_count(repo.root()), static_cast<std::int64_t>(names.size()));
}

// One listing serves the language survey (every stage), the capture (stage
// 0 only) and the count (every stage but gitlinks): a conflicted index shows
// where they part.
TEST(GitQueries, OneIndexListingServesTheSurveyTheCaptureAndTheCount) {
  test_support::GitRepo repo;
  repo.commit_files({{"both.py", "a = 1\n"}, {"calm.py", "b = 2\n"}});
  repo.run_git({"checkout", "-q", "-b", "side"});
  repo.commit_files({{"both.py", "a = 'side'\n"}});
  // "-" returns to the previous branch whatever it is called, so the test doesn't depend on git's
  // configured default branch name.
  repo.run_git({"checkout", "-q", "-"});
  repo.commit_files({{"both.py", "a = 'main'\n"}});
  // Both branches changed the same line of both.py, so the merge has to stop with a conflict.
  // Without it there would be no entries above stage 0 and the checks below would show nothing.
  EXPECT_NE(repo.run_git({"merge", "side"}, false).returncode, 0);

  const std::vector<orvello::IndexEntry> index = detail::git_index_entries(repo.root());
  std::vector<std::pair<std::string, int>> listed;
  for (const auto& entry : index) listed.emplace_back(entry.path, entry.stage);
  // In a conflict git keeps the common ancestor as stage 1, the current branch as stage 2 and the
  // merged branch as stage 3, with no stage 0 for that path. The untouched calm.py stays at stage
  // 0.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{
                        {"both.py", 1}, {"both.py", 2}, {"both.py", 3}, {"calm.py", 0}}));
  // Three stages of both.py plus one of calm.py: the count is of index entries, not of distinct
  // paths.
  EXPECT_EQ(detail::count_tracked_blobs(index), 4);
  EXPECT_EQ(survey_languages(index), survey_languages(repo.root()));
  // Two destinations, so the capture using the given listing and the one making its own can't mix
  // their files before the hashes are compared.
  test_support::TempDir given, own;
  const orvello::SourceManifest captured =
      orvello::capture_sources(repo.root(), given.path(), {.index = &index});
  EXPECT_EQ(captured.source_hash, orvello::capture_sources(repo.root(), own.path()).source_hash);
  // both.py has no stage 0 entry and is left out. Asserted because the next lines index into the
  // list.
  ASSERT_EQ(captured.files.size(), 1u);
  EXPECT_EQ(captured.files[0].file_path, "calm.py");
  EXPECT_EQ(captured.files[0].source_path, given / "00000001.src");
}

// The index file stands for git's listing only where git reads that very
// file for this work tree: not when git's environment names another git
// folder, work tree, index or settings, nor when the repository's settings
// put the work tree elsewhere or pull in other files.
TEST(GitQueries, TheIndexIsReadWithoutGitOnlyWhereGitReadsThatFileForTheWorkTree) {
  const struct {
    const char* label;
    const char* variable;  // set to the repository's own value, when given
    const char* settings;  // appended to the repository's settings, when given
  } cases[] = {
      {"plain", nullptr, nullptr},
      {"GIT_INDEX_FILE", "GIT_INDEX_FILE", nullptr},
      {"GIT_DIR", "GIT_DIR", nullptr},
      {"GIT_WORK_TREE", "GIT_WORK_TREE", nullptr},
      {"git -c", "GIT_CONFIG_PARAMETERS", nullptr},
      {"core.worktree", nullptr, "[core]\n\tworkTree = /elsewhere\n"},
      {"an included file", nullptr, "[include]\n\tpath = more\n"},
  };
  for (const auto& c : cases) {
    test_support::GitRepo repo;
    repo.commit_files({{"a.py", "1\n"}, {"b/c.py", "2\n"}});
    // Taken before the settings and environment are changed: a work tree placed elsewhere could
    // alter or break git's own answer, and this listing is the reference for the direct read.
    const std::vector<orvello::IndexEntry> listed = detail::git_index_entries(repo.root());
    if (c.settings != nullptr)
      test_support::write_file(repo.root() / ".git/config",
                               test_support::read_file(repo.root() / ".git/config") + c.settings);
    // Building a string_view from a null pointer is undefined, so cases without a variable use an
    // empty name.
    const std::string_view name = c.variable ? c.variable : "";
    // The values point at the very repository under test. Even then the direct read has to
    // decline, because it is the presence of such a variable that hands the question back to git,
    // not a difference in its value.
    const std::string value = name == "GIT_INDEX_FILE"          ? (repo.root() / ".git/index").string()
                              : name == "GIT_WORK_TREE"         ? repo.root().string()
                              : name == "GIT_CONFIG_PARAMETERS" ? "'core.bare'='false'"
                                                                : (repo.root() / ".git").string();
    const test_support::ScopedEnv variable(c.variable ? c.variable : "TREVIK_UNUSED",
                                           c.variable ? value.c_str() : nullptr);
    const std::optional<orvello::IndexFile> read = detail::read_index_without_git(repo.root());
    // Only the plain case may be answered from the file. Returning no value is how the reader says
    // that git must be asked; it is not an error.
    EXPECT_EQ(read.has_value(), c.variable == nullptr && c.settings == nullptr) << c.label;
    if (read) {
      EXPECT_EQ(read->entries, listed) << c.label;
    }
  }
}

// HEAD is read from the repository's files only where git would answer with
// what they name; in every other state git answers, and the answer or the
// error is git's own.
TEST(GitQueries, HeadIsReadFromTheFilesOnlyWhereGitWouldAnswerWithIt) {
  const struct {
    const char* label;
    const char* settings;  // appended to the repository's settings, when given
    std::function<void(const test_support::GitRepo&)> change;
    bool from_files;
  } cases[] = {
      {"plain", nullptr, nullptr, true},
      {"the branch names a commit not stored", nullptr,
       [](const test_support::GitRepo& repo) {
         // HEAD holds "ref: " followed by the branch's ref path. Cutting those five characters and
         // stripping the newline gives the ref file below .git, which is then overwritten with a
         // made-up id of 40 digits. Resolving HEAD needs only the name, so no stored commit is
         // required for the two answers to agree.
         const std::string head = test_support::read_file(repo.root() / ".git/HEAD");
         test_support::write_file(repo.root() / ".git" / common::strip(head.substr(5)),
                                  std::string(40, '7') + "\n");
       },
       true},
      {"bare", "[core]\n\tbare = true\n", nullptr, false},
      {"bare, in another spelling", "[Core]\n\tBare = yes\n", nullptr, false},
      {"bare, on the header's line", "[core] bare = true\n", nullptr, false},
      {"a format git does not read", "[core]\n\trepositoryformatversion = 2\n", nullptr, false},
      {"an unknown extension", "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tnoSuchThing = 1\n",
       nullptr, false},
      {"no objects folder", nullptr,
       [](const test_support::GitRepo& repo) { std::filesystem::remove_all(repo.root() / ".git/objects"); }, false},
      {"git -c", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    test_support::GitRepo repo;
    repo.commit_files({{"a.py", "1\n"}});
    if (c.settings != nullptr)
      test_support::write_file(repo.root() / ".git/config",
                               test_support::read_file(repo.root() / ".git/config") + c.settings);
    if (c.change) c.change(repo);
    // In force for both calls below, so git and the shortcut are asked under the same conditions.
    const test_support::ScopedEnv variable("GIT_CONFIG_PARAMETERS",
                                           std::string_view(c.label) == "git -c" ? "'core.bare'='true'" : nullptr);
    // Turns an answer or an error into one string, type name included. Cases in which git fails
    // can then be compared like the others, and a shortcut that succeeds where git reports an
    // error doesn't pass.
    auto outcome = [&](const std::function<std::string()>& head) {
      try {
        return head();
      } catch (const common::Error& error) {
        return std::string(error.type_name()) + ": " + error.what();
      }
    };
    // Has to run before PATH is replaced, since this reference answer needs git.
    const std::string git = outcome([&] { return detail::git_head(repo.root()); });
    // New for each case, so a head kept in one round can't answer for the next.
    test_support::TempDir kept, no_programs;
    // Without git on PATH only the files can answer.
    std::optional<test_support::ScopedEnv> path;
    // Set only where the files should suffice: if the code still started git, it would fail and
    // the strings would differ. The other cases keep PATH, because git has to answer there. The
    // optional restores PATH at the end of the round, before the next repository is created.
    if (c.from_files) path.emplace("PATH", no_programs.path().c_str());
    EXPECT_EQ(outcome([&] { return detail::kept_git_head(repo.root(), kept / "head"); }), git) << c.label;
  }
}

// The directory is no repository either, but git never ran and so never said so. The start error
// must come through as it is and not turn into NotAGitRepositoryError.
TEST(GitQueries, MissingGitIsTheOperatingSystemError) {
  test_support::TempDir empty;
  test_support::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_THROW(ensure_git_repo(empty.path()), common::ProcessStartError);
}

}  // namespace
}  // namespace trevik::tamberlo
