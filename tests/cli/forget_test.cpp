// Forgetting a repository: everything stored for its slug goes, nothing of
// another slug does, and a held build lock refuses the forget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_run.hpp"
#include "common/sqlite.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/graph.hpp"
#include "interfaces/registry.hpp"
#include "support/lock_holder.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"

namespace trevik::cli::testing {
namespace {

namespace fs = std::filesystem;
using test_support::GitRepo;
using test_support::write_file;

// A data directory with repositories registered, pinned and indexed into
// real shards by zoekt-git-index, plus the other files a run leaves.
class ForgetFixture : public ::testing::Test {
 protected:
  // The slugs are chosen to trip a loose match. A prefix api also begins api-gateway, api_v begins
  // both api_v16.00000.zoekt and api_vault_v16.00000.zoekt, and a.b read as a pattern with a
  // wildcard dot matches axb.
  void SetUp() override {
    for (const std::string slug : {"api", "api-gateway", "api_vault", "a.b", "axb"}) add_repo(slug);
  }

  void add_repo(const std::string& slug) {
    auto repo = std::make_unique<GitRepo>();
    repo->commit_files({{"main.py", "def " + std::string(1, slug[0]) + "(): pass\n"}});
    // The name must be set before indexing, because zoekt-git-index takes the shard's name from
    // this setting; api gives api_v16.00000.zoekt whatever the temporary folder is called.
    repo->run_git({"config", "zoekt.name", slug});
    index_shards(*repo);
    {
      registry::Registry reg(home.registry_path());
      reg.upsert(slug, repo->root().string(), "python", repo->head(), registry::INDEXED_STATUS);
    }
    { graph::GraphStore store(home.registry_path()); }
    auto db = common::Database::open(home.registry_path());
    auto insert = db.prepare("INSERT INTO packages (repo, name) VALUES (?, ?)");
    insert.bind_all(slug, "pip " + slug);
    insert.run();
    // From here on, one small file goes to each place that data_present and data_gone look at. The
    // contents are placeholders; these tests check only whether the paths exist.
    write_file(configuration::index_dir(slug, home.path()) / "index-1.db", "db");
    write_file(configuration::index_dir(slug, home.path()) / "current", "index-1.db");
    write_file(configuration::lancedb_dir() / (slug + ".lance") / "rows.db", "rows");
    write_file(configuration::swift_cache_dir(slug) / "cache.bin", "cache");
    write_file(configuration::capture_stat_cache(slug, home.path()), "cache");
    write_file(configuration::index_launchfile(slug, home.path()), "{}");
    write_file(configuration::index_log(slug, home.path()), "log");
    repos[slug] = std::move(repo);
  }

  // Also used to index a repository again after new commits: -incremental=false makes zoekt build
  // anew. The shards go to the .zoekt folder of the test's home. The ASSERT inside requires a void
  // return type.
  void index_shards(const GitRepo& repo) const {
    const common::RunResult indexed = common::run_process(
        {(test_support::bin_dir() / "zoekt-git-index").string(), "-index", (home.path() / ".zoekt").string(),
         "-incremental=false", "-submodules=false", repo.root().string()},
        {.env = test_support::isolated_git_env()});
    ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_data;
  }

  std::vector<std::string> shards() const { return test_support::entry_names(home.path() / ".zoekt"); }

  // Opens the registry anew on each call, so the list reflects what a forget run in another
  // process has just written.
  std::vector<std::string> registered() const {
    registry::Registry reg(home.registry_path());
    std::vector<std::string> slugs;
    for (const auto& row : reg.list()) slugs.push_back(row.slug);
    return slugs;
  }

  std::vector<std::string> package_owners() const {
    auto db = common::Database::open(home.registry_path());
    auto stmt = db.prepare("SELECT repo FROM packages ORDER BY repo");
    std::vector<std::string> owners;
    while (stmt.step()) owners.push_back(stmt.column_text(0));
    return owners;
  }

  std::string pinned_name(const std::string& slug) const {
    // git config --get prints nothing and exits with 1 for a missing key, so a removed pin reads
    // as an empty string, and a present one carries git's newline, as in "api\n".
    return repos.at(slug)->run_git({"config", "--get", "zoekt.name"}, false).stdout_data;
  }

  // True when every file of the slug that forget removes is still there.
  bool data_present(const std::string& slug) const {
    return fs::exists(configuration::index_dir(slug, home.path())) &&
           fs::exists(configuration::lancedb_dir() / (slug + ".lance")) &&
           fs::exists(configuration::swift_cache_dir(slug)) &&
           fs::exists(configuration::capture_stat_cache(slug, home.path())) &&
           fs::exists(configuration::index_launchfile(slug, home.path())) &&
           fs::exists(configuration::index_log(slug, home.path()));
  }

  // Not the negation of data_present: with some files left and others removed, both are false. The
  // folder around index_dir must be gone too, not just index_dir itself. The lock file is not
  // looked at, since it outlives a forget.
  bool data_gone(const std::string& slug) const {
    return !fs::exists(configuration::index_dir(slug, home.path()).parent_path()) &&
           !fs::exists(configuration::lancedb_dir() / (slug + ".lance")) &&
           !fs::exists(configuration::swift_cache_dir(slug)) &&
           !fs::exists(configuration::capture_stat_cache(slug, home.path())) &&
           !fs::exists(configuration::index_launchfile(slug, home.path())) &&
           !fs::exists(configuration::index_log(slug, home.path()));
  }

  CliHome home;
  // Sets the variable in the test process itself, for helpers such as lancedb_dir() that are given
  // no home; child runs get theirs from CliHome. It must be declared after `home`, whose path it
  // reads while being constructed.
  test_support::ScopedEnv home_env{"TREVIK_HOME", home.path().c_str()};
  std::map<std::string, std::unique_ptr<GitRepo>> repos;
};

TEST_F(ForgetFixture, RemovesEverythingOfItsOwnSlugOnly) {
  // Checks the starting point, so the later comparisons show what forget removed. The order is by
  // byte: '-' sorts before '_', and '1' before 'a', which puts api_v16 ahead of api_vault.
  ASSERT_EQ(shards(), (std::vector<std::string>{"a.b_v16.00000.zoekt", "api-gateway_v16.00000.zoekt",
                                                "api_v16.00000.zoekt", "api_vault_v16.00000.zoekt",
                                                "axb_v16.00000.zoekt"}));
  EXPECT_EQ(home.run({"forget", "api"}), (CliResult{0, "forgot api\n", ""}));
  EXPECT_EQ(home.run({"forget", "A.B"}), (CliResult{0, "forgot a.b\n", ""}));

  EXPECT_EQ(shards(), (std::vector<std::string>{"api-gateway_v16.00000.zoekt", "api_vault_v16.00000.zoekt",
                                                "axb_v16.00000.zoekt"}));
  EXPECT_EQ(registered(), (std::vector<std::string>{"api-gateway", "api_vault", "axb"}));
  EXPECT_EQ(package_owners(), (std::vector<std::string>{"api-gateway", "api_vault", "axb"}));
  EXPECT_EQ(pinned_name("api"), "");
  EXPECT_EQ(pinned_name("api_vault"), "api_vault\n");
  EXPECT_TRUE(data_gone("api"));
  EXPECT_TRUE(data_gone("a.b"));
  for (const std::string slug : {"api-gateway", "api_vault", "axb"}) EXPECT_TRUE(data_present(slug)) << slug;
  // The lock file stays for the next run.
  EXPECT_TRUE(fs::exists(configuration::index_lockfile("api", home.path())));
  // The row is gone, so a second forget is refused.
  EXPECT_EQ(home.run({"forget", "api"}), (CliResult{1, "", "error: no such repo: api\n"}));
}

// The pin names one slug, in settings that a repository shares with its
// folders and linked work trees: forgetting a slug registered at a folder
// of the repository (as runs registered such folders before they were
// refused) or at a linked work tree leaves the pin of the slug that owns it.
TEST_F(ForgetFixture, LeavesThePinOfAnotherSlugInSharedSettings) {
  GitRepo& api = *repos.at("api");
  api.commit_files({{"sub/lib.py", "x = 1\n"}});
  const fs::path linked = api.root().parent_path() / (api.root().filename().string() + "-linked");
  api.run_git({"worktree", "add", "-q", linked.string()});
  {
    // The rows are written straight to the registry because `trevik index` refuses a folder below
    // the repository's top.
    registry::Registry reg(home.registry_path());
    reg.upsert("sub", (api.root() / "sub").string(), "python", api.head(), registry::INDEXED_STATUS);
    reg.upsert("linked", linked.string(), "python", api.head(), registry::INDEXED_STATUS);
  }
  EXPECT_EQ(home.run({"forget", "sub"}), (CliResult{0, "forgot sub\n", ""}));
  EXPECT_EQ(home.run({"forget", "linked"}), (CliResult{0, "forgot linked\n", ""}));
  // Both forgets see the setting api through their own path, yet must keep it, as it differs from
  // sub and linked. Only the forget of api itself may clear it.
  EXPECT_EQ(pinned_name("api"), "api\n");
  EXPECT_EQ(home.run({"forget", "api"}), (CliResult{0, "forgot api\n", ""}));
  EXPECT_EQ(pinned_name("api"), "");
}

// A repository large enough for several shards loses every one of them.
TEST_F(ForgetFixture, RemovesEveryShardOfASplitRepository) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 600; ++i)
    files.push_back({"m" + std::to_string(i) + ".py", "x = " + std::to_string(i) + "\n"});
  repos.at("api")->commit_files(files);
  index_shards(*repos.at("api"));
  std::size_t api_shards = 0;
  // Each match adds 1. The prefix includes 16 and the dot, so api_vault_v16.00000.zoekt is not
  // counted.
  for (const auto& name : shards()) api_shards += name.starts_with("api_v16.");
  // At least three shards are needed for the test to mean anything; with one, removing only 00000
  // would pass.
  ASSERT_GT(api_shards, 2u);
  EXPECT_EQ(home.run({"forget", "api"}), (CliResult{0, "forgot api\n", ""}));
  EXPECT_EQ(shards(), (std::vector<std::string>{"a.b_v16.00000.zoekt", "api-gateway_v16.00000.zoekt",
                                                "api_vault_v16.00000.zoekt", "axb_v16.00000.zoekt"}));
}

TEST_F(ForgetFixture, SucceedsWithoutTheWorkingTreeThePinOrAnyStoredFile) {
  repos.at("api")->run_git({"config", "--unset", "zoekt.name"});
  // Takes away the shards of all five slugs, not just those of api; forget has to accept a missing
  // folder.
  fs::remove_all(home.path() / ".zoekt");
  fs::remove_all(configuration::index_dir("api", home.path()));
  fs::remove_all(configuration::lancedb_dir());
  fs::remove_all(configuration::swift_cache_dir("api"));
  EXPECT_EQ(home.run({"forget", "api"}), (CliResult{0, "forgot api\n", ""}));

  // With the tree gone there is no git configuration left to clear, and the row must still be
  // removed.
  fs::remove_all(repos.at("axb")->root());
  EXPECT_EQ(home.run({"forget", "axb"}), (CliResult{0, "forgot axb\n", ""}));
  EXPECT_EQ(registered(), (std::vector<std::string>{"a.b", "api-gateway", "api_vault"}));
}

TEST_F(ForgetFixture, HeldLockRefusesUntilTheRunIsOver) {
  test_support::LockHolder holder(home.path(), "api");
  // Waiting for this line makes sure the other process holds the lock before forget tries it.
  ASSERT_EQ(holder.first_line(), "locked");
  EXPECT_EQ(home.run({"forget", "api"}),
            (CliResult{1, "", "error: another index is already running for 'api'\n"}));
  EXPECT_EQ(registered().size(), 5u);
  EXPECT_TRUE(data_present("api"));
  EXPECT_EQ(shards().size(), 5u);
  holder.kill();
  EXPECT_EQ(home.run({"forget", "api"}), (CliResult{0, "forgot api\n", ""}));
}

TEST_F(ForgetFixture, UnknownOrInvalidSlugTouchesNothing) {
  // A shard on disk without a registry row: forget must look the slug up before it deletes by
  // name.
  write_file(home.path() / ".zoekt" / "ghost_v16.00000.zoekt", "shard");
  EXPECT_EQ(home.run({"forget", "ghost"}), (CliResult{1, "", "error: no such repo: ghost\n"}));
  EXPECT_TRUE(fs::exists(home.path() / ".zoekt" / "ghost_v16.00000.zoekt"));
  EXPECT_EQ(
      home.run({"forget", "..."}),
      (CliResult{
          1, "",
          "error: cannot derive a repository slug from '...': it needs at least one ASCII "
          "letter or digit (a-z, 0-9)\n"}));
  EXPECT_EQ(shards().size(), 6u);
  EXPECT_EQ(registered().size(), 5u);
}

}  // namespace
}  // namespace trevik::cli::testing
