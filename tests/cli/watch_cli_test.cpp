// `trevik watch` through the real program on real inotify: bursts, ignored
// paths, a held lock, and Ctrl-C inside a running reindex. Waits are for a
// line with a bound; a check that nothing happens waits for the debounce
// delay plus two poll intervals and a margin, no longer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>

#include "cli_run.hpp"
#include "fake_programs.hpp"
#include "support/lock_holder.hpp"

namespace trevik::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamberlo::testing::FakeBin;
using test_support::GitRepo;
using test_support::write_file;

constexpr auto LINE_WAIT = 60s;
// Debounce 0.2 s + up to 0.5 s to the next poll + margin for a loaded machine.
constexpr auto QUIET_WAIT = 1500ms;

class WatchCommand : public ::testing::Test {
 protected:
  WatchCommand() {
    // A checkout below a folder with an ignored name is still watched.
    fs::create_directories(parent / "build");
    repo = std::make_unique<GitRepo>(parent / "build" / "shop");
    repo->commit_files({{"src/cart.py", "def total():\n    return 0\n"}});
    root = fs::canonical(repo->root()).string();
  }

  std::unique_ptr<RunningCli> start(std::vector<std::string> extra = {},
                                    const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> args{"watch", root, "--debounce", "0.2", "--no-scip", "--no-semantic"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto cli = std::make_unique<RunningCli>(home, args, env);
    const auto first = cli->out_line(LINE_WAIT);
    EXPECT_TRUE(first) << "no start line";
    watching_line = first.value_or("");
    return cli;
  }

  // Makes the changes of `write` while the watcher is stopped (SIGSTOP,
  // then SIGCONT once every thread of it has stopped), so that it takes
  // them all in at once, as the one burst they are. The debounce delay
  // counts the watcher's quiet between the events it reads, and on a loaded
  // machine a rewrite of a file can take longer than the delay (its close
  // waits for the disk): the writes of one burst, read as they came, made
  // two bursts and two reindexes.
  void as_one_burst(RunningCli& cli, const std::function<void()>& write) {
    cli.signal(SIGSTOP);
    const fs::path tasks = "/proc/" + std::to_string(cli.pid()) + "/task";
    const auto deadline = std::chrono::steady_clock::now() + LINE_WAIT;
    bool stopped = false;
    while (!stopped && std::chrono::steady_clock::now() < deadline) {
      stopped = true;
      for (const auto& task : fs::directory_iterator(tasks)) {
        std::ifstream stat(task.path() / "stat");
        const std::string fields((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state follows the command's closing parenthesis.
        const auto close = fields.rfind(')');
        stopped = stopped && close != std::string::npos && close + 2 < fields.size() && fields[close + 2] == 'T';
      }
      if (!stopped) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(stopped) << "the watcher did not stop";
    write();
    cli.signal(SIGCONT);
  }

  CliHome home;
  test_support::TempDir parent;
  std::unique_ptr<GitRepo> repo;
  std::string root;
  std::string watching_line;
};

TEST_F(WatchCommand, BurstGivesOneReindexAndIgnoredChangesNone) {
  auto cli = start();
  EXPECT_EQ(watching_line, "[watch] watching " + root + " (slug=shop, debounce=0.2s) — Ctrl+C to stop");
  as_one_burst(*cli, [&] {
    for (int i = 0; i < 20; ++i)
      write_file(fs::path(root) / "src/cart.py", "def total():\n    return " + std::to_string(i) + "\n");
  });
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] change detected, reindexing shop ...");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] shop reindexed");
  EXPECT_EQ(cli->out_line(QUIET_WAIT), std::nullopt);

  write_file(fs::path(root) / ".git/scratch", "x");
  write_file(fs::path(root) / "node_modules/pkg/index.js", "x");
  write_file(fs::path(root) / "src/__pycache__/cart.pyc", "x");
  fs::create_directories(fs::path(root) / "docs/empty");
  EXPECT_EQ(cli->out_line(QUIET_WAIT), std::nullopt);

  write_file(fs::path(root) / "src/new.py", "x = 1\n");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] change detected, reindexing shop ...");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] shop reindexed");
  cli->signal(SIGINT);
  EXPECT_EQ(cli->wait(10s), 0);
  EXPECT_EQ(cli->err_line(1s), std::nullopt);
}

// A data directory inside the watched repository takes what each reindex
// writes: those writes are no change of the repository, where each run set
// off the next, without end.
TEST_F(WatchCommand, WritesOfTheRunToADataDirectoryInsideTheRepositoryAreNoChange) {
  const fs::path data = fs::path(root) / "tools" / ".trevik-data";
  auto cli = start({}, {{"TREVIK_HOME", data.string()}});
  write_file(fs::path(root) / "src/cart.py", "def total():\n    return 2\n");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] change detected, reindexing shop ...");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] shop reindexed");
  EXPECT_TRUE(fs::exists(data / "registry.db"));
  EXPECT_EQ(cli->out_line(QUIET_WAIT), std::nullopt);
  // A sibling whose name only begins with the data folder's is followed.
  write_file(fs::path(root) / "tools" / ".trevik-data2" / "notes.py", "x = 1\n");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] change detected, reindexing shop ...");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] shop reindexed");
  EXPECT_EQ(cli->out_line(QUIET_WAIT), std::nullopt);
}

TEST_F(WatchCommand, HeldLockFailsTheBurstAndALaterChangeRunsAgain) {
  auto cli = start({"--slug", "Shop Main"});
  EXPECT_EQ(watching_line, "[watch] watching " + root + " (slug=shop-main, debounce=0.2s) — Ctrl+C to stop");
  {
    test_support::LockHolder holder(home.path(), "shop-main");
    ASSERT_EQ(holder.first_line(), "locked");
    write_file(fs::path(root) / "src/cart.py", "changed\n");
    EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] change detected, reindexing shop-main ...");
    EXPECT_EQ(cli->err_line(LINE_WAIT),
              "[watch] reindex failed: another index is already running for 'shop-main'");
  }
  EXPECT_EQ(cli->out_line(QUIET_WAIT), std::nullopt);
  write_file(fs::path(root) / "src/cart.py", "changed again\n");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] change detected, reindexing shop-main ...");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] shop-main reindexed");
}

TEST_F(WatchCommand, CtrlCDuringAReindexEndsWithZeroAndLeavesNoChild) {
  // A zoekt-git-index that records its pid and never finishes by itself.
  FakeBin fake;
  const fs::path marker = parent / "indexer.pid";
  fake.add("zoekt-git-index", "echo $$ > \"" + marker.string() + ".tmp\"\nmv \"" + marker.string() +
                                  ".tmp\" \"" + marker.string() + "\"\nexec sleep 300\n");
  auto cli = start({}, {{"PATH", fake.path().string() + ":" + home.environment().at("PATH").value()}});
  write_file(fs::path(root) / "src/cart.py", "changed\n");
  EXPECT_EQ(cli->out_line(LINE_WAIT), "[watch] change detected, reindexing shop ...");
  const auto deadline = std::chrono::steady_clock::now() + LINE_WAIT;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(marker)) << "the indexer never started";
  int indexer = 0;
  std::ifstream(marker) >> indexer;
  ASSERT_GT(indexer, 0);
  ASSERT_EQ(::kill(indexer, 0), 0);

  cli->signal(SIGINT);
  EXPECT_EQ(cli->wait(20s), 0);
  EXPECT_EQ(cli->out_line(1s), std::nullopt);
  EXPECT_NE(::kill(indexer, 0), 0) << "the indexer " << indexer << " survived";
}

TEST_F(WatchCommand, CtrlCWhileWaitingEndsAtOnce) {
  auto cli = start();
  cli->signal(SIGINT);
  EXPECT_EQ(cli->wait(5s), 0);
}

TEST_F(WatchCommand, StartFailures) {
  EXPECT_EQ(
      home.run({"watch", root, "--slug", "///"}),
      (CliResult{
          1, "",
          "error: cannot derive a repository slug from '///': it needs at least one ASCII "
          "letter or digit (a-z, 0-9)\n"}));
  EXPECT_EQ(home.run({"watch", "/"}),
            (CliResult{1, "",
                       "error: cannot derive a repository slug from '': it needs at least one ASCII letter or "
                       "digit (a-z, 0-9) — the slug comes from the folder's name; give one with --slug NAME\n"}));
  const CliResult missing = home.run({"watch", root + "/missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: [Errno 2] No such file or directory: '" + root + "/missing'\n");
  // A folder that is no git repository is refused before watching starts.
  test_support::TempDir plain;
  const CliResult not_git = home.run({"watch", plain.path().string()});
  EXPECT_EQ(not_git.status, 1);
  EXPECT_EQ(not_git.out, "");
  EXPECT_TRUE(not_git.err.starts_with("error: " + plain.path().string() + " is not a git repository"))
      << not_git.err;
}

// A slug the index run would refuse is refused before watching starts, not
// at every change: the folder registered under another slug, and a slug
// bound to another folder.
TEST_F(WatchCommand, SlugTheIndexRunRefusesIsRefusedAtStart) {
  const CliResult indexed = home.run({"index", root, "--slug", "store", "--no-semantic", "--no-scip"});
  ASSERT_EQ(indexed.status, 0) << indexed;
  GitRepo other(parent / "other");
  other.commit_files({{"main.py", "x = 1\n"}});
  const std::string other_root = fs::canonical(other.root()).string();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"watch", root},
       "error: " + root + " is already indexed as 'store'. One slug per repo — run `trevik forget store` first, "
                          "or reindex that slug instead.\n"},
      {{"watch", other_root, "--slug", "store"},
       "error: slug 'store' is already bound to " + root + ", not " + other_root +
           ". Index this repo under a different name with `trevik index " + other_root +
           " --slug <name>`, or run `trevik forget store` first.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(home.run(c.args), (CliResult{1, "", c.err})) << c.args[1];
  }
  // The slug the folder is registered under is watched.
  auto cli = start({"--slug", "store"});
  EXPECT_NE(watching_line.find("(slug=store,"), std::string::npos) << watching_line;
  cli->signal(SIGINT);
  EXPECT_EQ(cli->wait(5s), 0);
}

}  // namespace
}  // namespace trevik::cli::testing
