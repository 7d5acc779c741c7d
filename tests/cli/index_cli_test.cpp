// `trevik index` and `trevik reindex` through the real program: real git
// repositories, real index runs, the lock-holder program, and a
// pseudo-terminal for the semantic install offer.
#include <gtest/gtest.h>

#include <string>

#include "cli_run.hpp"
#include "interfaces/registry.hpp"
#include "fake_programs.hpp"
#include "support/lock_holder.hpp"

namespace trevik::cli::testing {
namespace {

namespace fs = std::filesystem;
using tamberlo::testing::FakeBin;
using test_support::GitRepo;

const std::string PROMPT = "Install semantic search support for this repo? [y/N] ";
// Index runs of these tests: no SCIP indexer, no semantic stage.
const std::vector<std::string> QUICK = {"--no-scip", "--no-semantic"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class IndexCommand : public ::testing::Test {
 protected:
  IndexCommand() { repo.commit_files({{"app/main.py", "def main():\n    return 1\n"}}); }

  registry::RegisteredRepo row(const std::string& slug) const {
    registry::Registry reg(home.registry_path());
    auto found = reg.get(slug);
    EXPECT_TRUE(found) << slug;
    return found.value_or(registry::RegisteredRepo{});
  }

  CliHome home;
  test_support::TempDir parent;
  GitRepo repo{parent / "My Project"};
};

TEST_F(IndexCommand, IndexesAndPrintsTheSlug) {
  const CliResult result = home.run(with({"index", repo.root().string()}, QUICK));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "indexed my-project\n");
  EXPECT_EQ(row("my-project").path, repo.root().string());
  const CliResult status = home.run({"status", "my-project"});
  EXPECT_NE(status.out.find("\nsyntax: parsed=1 partial=0 failed=0 skipped=0 unsupported=0\n"),
            std::string::npos)
      << status.out;
  // A given slug is normalised.
  CliHome other;
  EXPECT_EQ(other.run(with({"index", repo.root().string(), "--slug", "Other Name"}, QUICK)).out,
            "indexed other-name\n");
}

TEST_F(IndexCommand, ExpectedFailuresPrintOneErrorLine) {
  test_support::TempDir plain;
  const CliResult not_git = home.run(with({"index", plain.path().string()}, QUICK));
  EXPECT_EQ(not_git.status, 1);
  EXPECT_EQ(not_git.out, "");
  EXPECT_TRUE(not_git.err.starts_with("error: ")) << not_git.err;

  const CliResult bad_slug = home.run(with({"index", repo.root().string(), "--slug", "///"}, QUICK));
  EXPECT_EQ(
      bad_slug,
      (CliResult{
          1, "",
          "error: cannot derive a repository slug from '///': it needs at least one ASCII "
          "letter or digit (a-z, 0-9)\n"}));
  // A slug derived from a folder name that gives none says how to name it.
  EXPECT_EQ(home.run(with({"index", "/"}, QUICK)),
            (CliResult{1, "",
                       "error: cannot derive a repository slug from '': it needs at least one ASCII letter or "
                       "digit (a-z, 0-9) — the slug comes from the folder's name; give one with --slug NAME\n"}));

  // A bare repository has nothing to index.
  const fs::path bare = parent / "bare.git";
  repo.run_git({"clone", "-q", "--bare", repo.root().string(), bare.string()});
  EXPECT_EQ(home.run(with({"index", bare.string()}, QUICK)),
            (CliResult{1, "",
                       "error: " + bare.string() +
                           " is a bare git repository: it has no working tree to index — "
                           "clone it (git clone " +
                           bare.string() + ") and index the clone\n"}));
  // Nor has a repository's git folder, or a folder in it: they were indexed
  // as if they held the working tree's files, and failed as "tracked file
  // disappeared" under a slug of their own.
  for (const fs::path& inside : {repo.root() / ".git", repo.root() / ".git" / "refs"}) {
    EXPECT_EQ(home.run(with({"index", inside.string()}, QUICK)),
              (CliResult{1, "",
                         "error: " + inside.string() +
                             " is inside a repository's git folder, not its working tree: index the "
                             "folder that holds .git\n"}));
  }
  // A folder below the repository's top: its runs listed the folder's files
  // while the shards held the whole repository, and pinned the search name
  // in the settings the whole repository shares.
  for (const std::string& folder : {std::string("app"), std::string("app/")}) {
    EXPECT_EQ(home.run(with({"index", (repo.root() / folder).string()}, QUICK)),
              (CliResult{1, "",
                         "error: " + (repo.root() / "app").string() + " is a folder inside the git repository " +
                             repo.root().string() + ", not its top: index the repository (trevik index " +
                             repo.root().string() + ")\n"}));
  }
  EXPECT_EQ(repo.run_git({"config", "--get", "zoekt.name"}, false).stdout_data, "");
  EXPECT_EQ(home.run({"list"}).out, "");

  test_support::LockHolder holder(home.path(), "my-project");
  ASSERT_EQ(holder.first_line(), "locked");
  EXPECT_EQ(home.run(with({"index", repo.root().string()}, QUICK)),
            (CliResult{1, "", "error: another index is already running for 'my-project'\n"}));
}

TEST_F(IndexCommand, AnEmptyPathNamesTheCurrentFolder) {
  const CliResult result = home.run_program(
      "/bin/sh", {"-c", "cd \"$0\" && exec trevik index '' --no-scip --no-semantic", repo.root().string()});
  EXPECT_EQ(result, (CliResult{0, "indexed my-project\n", ""}));
  EXPECT_EQ(row("my-project").main_language, "python");
}

// A relative TREVIK_HOME names a folder of the directory the command runs
// in, for every file of the run: the search shards, built by a child that
// works in the repository, landed in a folder of that name inside the
// repository, an untracked folder there, and text search found nothing.
TEST_F(IndexCommand, ARelativeDataDirectoryIsTheCommandsOwnForEveryFile) {
  test_support::TempDir work;
  const CliResult result =
      home.run_program("/bin/sh",
                       {"-c", "cd \"$0\" && exec trevik index \"$1\" --no-scip --no-semantic",
                        work.path().string(), repo.root().string()},
                       {{"TREVIK_HOME", "data"}});
  ASSERT_EQ(result, (CliResult{0, "indexed my-project\n", ""}));
  EXPECT_TRUE(fs::exists(work.path() / "data" / "registry.db"));
  EXPECT_TRUE(fs::exists(work.path() / "data" / ".zoekt" / "my-project_v16.00000.zoekt"));
  EXPECT_FALSE(fs::exists(repo.root() / "data"));
  EXPECT_EQ(repo.run_git({"status", "--porcelain", "--untracked-files=all"}).stdout_data, "");
}

TEST_F(IndexCommand, ReindexKeepsThePersistedChoices) {
  const CliResult first = home.run({"index", repo.root().string(), "--language", "python", "--scheme", "App",
                                    "--semantic-include", "gen/", "--semantic-include", "vendor/keep",
                                    "--no-scip", "--no-semantic"});
  ASSERT_EQ(first.status, 0) << first.err;
  const CliResult again = home.run({"reindex", "MY-PROJECT", "--no-semantic"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "indexed my-project\n");
  const registry::RegisteredRepo kept = row("my-project");
  EXPECT_EQ(kept.language_override, "python");
  EXPECT_EQ(kept.scheme_override, "App");
  EXPECT_EQ(kept.semantic_include, (std::vector<std::string>{"gen/", "vendor/keep"}));
  EXPECT_FALSE(kept.scip_enabled);

  EXPECT_EQ(home.run({"reindex", "No Such"}), (CliResult{1, "", "error: no such repo: no-such\n"}));

  // Moved away: reindex says so and how to follow it; an index run at the
  // new place under the same slug takes the repository over.
  const fs::path moved = parent / "moved";
  fs::rename(repo.root(), moved);
  EXPECT_EQ(home.run({"reindex", "my-project"}),
            (CliResult{1, "",
                       "error: " + repo.root().string() +
                           ", where my-project was indexed, no longer exists: index it where it is now with "
                           "`trevik index NEWPATH --slug my-project`, or remove it with `trevik forget "
                           "my-project`\n"}));
  EXPECT_EQ(home.run({"index", moved.string(), "--slug", "my-project", "--no-semantic"}).out,
            "indexed my-project\n");
  EXPECT_EQ(row("my-project").path, moved.string());
  EXPECT_EQ(row("my-project").language_override, "python");
  fs::rename(moved, repo.root());
}

// On a terminal, one status line names each stage as the run reaches it;
// lines written meanwhile show above it; it is erased before the summary.
// Through a pipe, nothing of it appears.
TEST_F(IndexCommand, ProgressLineOnATerminalOnly) {
  repo.commit_files({{"web/a.ts", "export const a = 1;\n"}, {"tsconfig.json", R"({"include": ["none"]})"}});
  const std::vector<std::string> args = {"index", repo.root().string(), "--language", "typescript",
                                         "--no-semantic"};
  const CliResult shown = run_on_terminal(home, trevik_program(), args, {}, std::nullopt, "", true);
  EXPECT_EQ(shown.status, 0) << shown.out;
  for (const std::string stage : {"capturing sources", "parsing files", "SCIP indexer scip-typescript",
                                  "building search shards", "finishing the snapshot", "publishing"})
    EXPECT_NE(shown.out.find("\033[Kindexing my-project · " + stage), std::string::npos)
        << stage << shown.out;
  // The failed SCIP attempt's warning (a project without files) has a line of its own.
  EXPECT_NE(
      shown.out.find("\033[Kwarning: my-project: SCIP enrichment failed — scip-typescript index failed: "),
      std::string::npos)
      << shown.out;
  EXPECT_TRUE(shown.out.ends_with("\033[Kindexed my-project\n")) << shown.out;

  const CliResult piped = home.run(args);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "indexed my-project\n");
  EXPECT_TRUE(piped.err.starts_with("warning: my-project: SCIP enrichment failed")) << piped.err;
  EXPECT_EQ(piped.err.find("\033"), std::string::npos) << piped.err;
}

// The install offer is made only at a terminal, once per repository.
class SemanticOffer : public IndexCommand {
 protected:
  SemanticOffer() {
    // uv stand-in: exits with the status in UV_STATUS.
    fake.add("uv", "exit \"${UV_STATUS:-1}\"\n");
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& uv_status) const {
    return {{"PATH", fake.path().string() + ":" + home.environment().at("PATH").value()},
            {"UV_STATUS", uv_status}};
  }
  CliResult index_at_terminal(const std::string& answer, const std::string& uv_status = "1") {
    return run_on_terminal(home, trevik_without_semantic(), with({"index", repo.root().string()}, QUICK),
                           env(uv_status), PROMPT, answer);
  }
  FakeBin fake;
};

TEST_F(SemanticOffer, DeclinedAnswersAreRememberedAndNeverAskedAgain) {
  for (const std::string answer : {"n\n", "ye\n", "\n", "no\n"}) {
    home.run({"forget", "my-project"});
    const CliResult result = index_at_terminal(answer);
    EXPECT_EQ(result.status, 0) << answer << result.err;
    EXPECT_EQ(result.out, "indexed my-project\n" + PROMPT) << answer;
    EXPECT_TRUE(row("my-project").semantic_declined) << answer;
  }
  // Declined: the next run at a terminal asks nothing.
  const CliResult quiet =
      run_on_terminal(home, trevik_without_semantic(), with({"index", repo.root().string()}, QUICK), env("0"),
                      std::nullopt, "");
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "indexed my-project\n");
}

TEST_F(SemanticOffer, EndOfInputAndCtrlCDecline) {
  for (const std::string key : {"\x04", "\x03"}) {
    home.run({"forget", "my-project"});
    const CliResult result = index_at_terminal(key);
    EXPECT_EQ(result.status, 0) << int(key[0]) << result.err;
    EXPECT_EQ(result.out, "indexed my-project\n" + PROMPT);
    EXPECT_TRUE(row("my-project").semantic_declined);
  }
}

TEST_F(SemanticOffer, AcceptedInstallThatFailsWarnsAndAsksAgainNextTime) {
  const CliResult result = index_at_terminal("  YES \n", "1");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "indexed my-project\n" + PROMPT);
  EXPECT_NE(
      result.err.find("warning: semantic extra install failed — index completed without semantic; tried: uv "
                      "pip install --python " +
                      fs::canonical(trevik_without_semantic()).string() + " \"trevik-mcp[semantic]\"\n"),
      std::string::npos)
      << result.err;
  EXPECT_FALSE(row("my-project").semantic_declined);
  // Not declined, so the offer comes again; an install that works runs the
  // semantic stage, which this build still cannot offer: no stamp.
  const CliResult again = index_at_terminal("y\n", "0");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "indexed my-project\n" + PROMPT);
  EXPECT_EQ(again.err.find("warning: semantic extra install failed"), std::string::npos) << again.err;
  EXPECT_FALSE(row("my-project").semantic_indexed_at);
}

TEST_F(SemanticOffer, NoOfferWithoutATerminalForReindexOrWithTheSemanticIndexBuiltIn) {
  const CliResult piped =
      home.run_program(trevik_without_semantic(), with({"index", repo.root().string()}, QUICK), env("0"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "indexed my-project\n");
  EXPECT_FALSE(row("my-project").semantic_declined);
  const CliResult reindex =
      run_on_terminal(home, trevik_without_semantic(), {"reindex", "my-project", "--no-semantic"}, env("0"),
                      std::nullopt, "");
  EXPECT_EQ(reindex.status, 0) << reindex.err;
  EXPECT_EQ(reindex.out, "indexed my-project\n");
  // A build with the semantic index never offers it.
  const CliResult built_in = run_on_terminal(
      home, trevik_program(), with({"index", repo.root().string()}, QUICK), env("0"), std::nullopt, "");
  EXPECT_EQ(built_in.status, 0) << built_in.err;
  EXPECT_EQ(built_in.out, "indexed my-project\n");
}

}  // namespace
}  // namespace trevik::cli::testing
