// How the real `trevik` program ends on signals while work is in flight.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cli_run.hpp"
#include "common/file_io.hpp"
#include "common/orphans.hpp"
#include "fake_programs.hpp"
#include "interfaces/configuration.hpp"
#include "support/paths.hpp"
#include "search/lifecycle.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/temp_repo.hpp"

namespace trevik::cli::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tamberlo::testing::FakeBin;
using tamberlo::testing::original_path;

// A small repository indexed into `home` under the slug "demo".
void index_demo(const CliHome& home, const test_support::GitRepo& repo) {
  repo.commit_files({{"src/app.py", "def handle(request):\n    return request\n"}, {"README.md", "demo\n"}});
  const CliResult indexed =
      home.run({"index", repo.root().string(), "--slug", "demo", "--no-semantic", "--no-scip"});
  ASSERT_EQ(indexed.status, 0) << indexed;
}

// The port of a dashboard from its listening line.
int dashboard_port(RunningCli& dashboard) {
  const auto line = dashboard.out_line(30s);
  std::smatch match;
  if (!line || !std::regex_search(*line, match, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"))) {
    ADD_FAILURE() << "no listening line: " << line.value_or("<none>");
    return 0;
  }
  return std::stoi(match[1]);
}

std::optional<test_support::RawResponse> get(int port, const std::string& target) {
  try {
    test_support::RawConnection connection(port);
    connection.send(test_support::raw_request("GET", target, {"Connection: close"}));
    return connection.read_response(20s);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // refused: the server has stopped
  }
}

// Without --no-open the dashboard hands its URL to xdg-open and reaps the
// opener once it has ended: no defunct child stays beside the server.
TEST(DashboardSignals, TheBrowserOpenerIsReapedOnceItEnds) {
  CliHome home;
  FakeBin fake;
  const fs::path opened = home.path() / "opened";
  // The opener notes its pid and the URL, then ends.
  fake.add("xdg-open", "echo $$ \"$1\" > '" + opened.string() + ".tmp'\nmv '" + opened.string() + ".tmp' '" +
                           opened.string() + "'");
  RunningCli dashboard(home, {"dashboard", "--port", "0"},
                       {{"PATH", fake.path().string() + ":" + original_path()}});
  const int port = dashboard_port(dashboard);
  ASSERT_NE(port, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(opened) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(opened)) << "xdg-open never ran";
  std::istringstream note(test_support::read_file(opened));
  int opener = 0;
  std::string url;
  note >> opener >> url;
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port));
  // Until it is reaped, an ended child keeps its /proc entry (as a zombie).
  const fs::path entry = "/proc/" + std::to_string(opener);
  while (fs::exists(entry) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(entry)) << "the opener was not reaped";
  dashboard.signal(SIGINT);
  EXPECT_EQ(dashboard.wait(20s), 0);
}

// Ctrl-C while eight clients keep requests in flight (each of which runs
// git) ends the server in one place: exit status 0, every request answered
// or dropped, and the zoekt server the dashboard started is gone.
TEST(DashboardSignals, CtrlCWithRequestsInFlightExitsZeroAndStopsZoekt) {
  CliHome home;
  test_support::GitRepo repo;
  index_demo(home, repo);
  const int zoekt_port = test_support::unused_port();
  RunningCli dashboard(home, {"dashboard", "--port", "0", "--no-open"},
                       {{"TREVIK_ZOEKT_PORT", std::to_string(zoekt_port)}});
  const int port = dashboard_port(dashboard);
  ASSERT_NE(port, 0);

  // A search starts the zoekt server, which the dashboard then owns.
  const auto searched = get(port, "/api/search?q=handle");
  ASSERT_TRUE(searched);
  ASSERT_EQ(searched->status, 200) << searched->body;
  const auto zoekt_pid = search::detail::read_pidfile(home.path() / "zoekt-webserver.pid");
  ASSERT_TRUE(zoekt_pid);
  ASSERT_TRUE(search::detail::pid_alive(*zoekt_pid));

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> bad_status{0};
  std::mutex first_bad_mutex;
  std::string first_bad;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      const std::string target = c % 2 == 0 ? "/api/repos/demo" : "/api/repos";
      while (!stop) {
        const auto response = get(port, target);
        if (!response) continue;
        ++answered;
        if (response->status != 200 && response->status != 503 && bad_status++ == 0) {
          std::lock_guard lock(first_bad_mutex);
          first_bad = std::to_string(response->status) + " " + response->body;
        }
      }
    });
  }
  while (answered < 16) std::this_thread::sleep_for(10ms);
  dashboard.signal(SIGINT);
  const std::optional<int> status = dashboard.wait(30s);
  stop = true;
  for (auto& client : clients) client.join();

  ASSERT_TRUE(status) << "the dashboard did not end after SIGINT";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(bad_status, 0) << first_bad;
  for (int i = 0; i < 50 && search::detail::pid_alive(*zoekt_pid); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(search::detail::pid_alive(*zoekt_pid)) << "zoekt server left running";
  EXPECT_FALSE(fs::exists(home.path() / "zoekt-webserver.pid"));
}

// An index run whose zoekt-git-index stand-in records its pid and its
// TMPDIR, leaves a file there as an indexer does, and then waits.
class StalledRun : public ::testing::Test {
 protected:
  StalledRun() {
    repo_.commit_files({{"app/main.py", "def main():\n    return 1\n"}});
    fake_.add("zoekt-git-index",
              "touch \"$TMPDIR/pyright-1\"\n"
              "printf '%s %s\\n' $$ \"$TMPDIR\" > \"$MARK.tmp\" && mv \"$MARK.tmp\" \"$MARK\"\n"
              "exec sleep 60\n");
    fs::create_directories(tmp_);
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"PATH", fake_.path().string() + ":" + test_support::bin_dir().string() + ":" + original_path()},
            {"MARK", mark_.string()},
            {"TMPDIR", tmp_.string()}};
  }

  // The stand-in's pid and TMPDIR, once it runs.
  std::pair<int, fs::path> stand_in() const {
    for (int i = 0; i < 3000 && !fs::exists(mark_); ++i) std::this_thread::sleep_for(10ms);
    std::istringstream line(test_support::read_file(mark_));
    int pid = 0;
    std::string dir;
    line >> pid >> dir;
    return {pid, dir};
  }

  // The scratch folders of index runs in the runs' temporary folder.
  std::vector<std::string> scratch_folders() const {
    std::vector<std::string> names;
    for (const auto& name : test_support::entry_names(tmp_)) {
      if (name.starts_with("trevik-index-")) names.push_back(name);
    }
    return names;
  }

  static bool ends(int pid) {
    for (int i = 0; i < 500; ++i) {
      std::string stat;
      if (common::read_file("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return true;
      if (stat.find(") Z") != std::string::npos) return true;  // a zombie waiting for init
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  CliHome home_;
  test_support::GitRepo repo_;
  FakeBin fake_;
  test_support::TempDir scratch_{"trevik-signals-"};
  fs::path mark_ = scratch_ / "mark";
  fs::path tmp_ = scratch_ / "tmp";
};

// Ctrl-C, a terminal hang-up, Ctrl-\ and SIGTERM end a run in order: its
// child is stopped, its scratch folder (with the child's temporary folder
// inside) removed, one line says what stopped it, and then trevik dies by
// the signal (so a shell running a loop of commands stops too), except on
// Ctrl-\, whose default action would dump core: exit status 131.
TEST_F(StalledRun, SignalsEndTheRunInOrderAndSaySo) {
  for (const auto& [sig, status, name] :
       {std::tuple{SIGINT, -SIGINT, "SIGINT"}, std::tuple{SIGHUP, -SIGHUP, "SIGHUP"},
        std::tuple{SIGQUIT, 131, "SIGQUIT"}, std::tuple{SIGTERM, -SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(sig);
    fs::remove(mark_);
    RunningCli run(home_, {"index", repo_.root().string(), "--no-scip", "--no-semantic"}, env());
    const auto [child, child_tmp] = stand_in();
    ASSERT_GT(child, 0);
    // The child's temporary folder lies inside the run's scratch folder.
    const std::vector<std::string> scratch = scratch_folders();
    ASSERT_EQ(scratch.size(), 1u);
    EXPECT_EQ(child_tmp.parent_path().parent_path(), tmp_ / scratch[0]);
    EXPECT_TRUE(fs::exists(child_tmp / "pyright-1"));
    run.signal(sig);
    EXPECT_EQ(run.err_line(30s), "error: stopped by " + std::string(name) + " before the command finished");
    EXPECT_EQ(run.wait(30s), status);
    EXPECT_TRUE(ends(child));
    EXPECT_EQ(scratch_folders(), std::vector<std::string>{});
  }
}

// `kill -9` of trevik leaves no child running (the parent-death signal);
// the next run sweeps the scratch folder and the temporary pointer file the
// killed run left, and leaves a live run's alone.
TEST_F(StalledRun, KillNineLeavesNoChildAndTheNextRunSweepsWhatWasLeft) {
  RunningCli run(home_, {"index", repo_.root().string(), "--slug", "demo", "--no-scip", "--no-semantic"},
                 env());
  const auto [child, child_tmp] = stand_in();
  ASSERT_GT(child, 0);
  const int killed = run.pid();
  run.signal(SIGKILL);
  run.wait(30s);
  EXPECT_TRUE(ends(child)) << "the killed run's child runs on";
  ASSERT_EQ(scratch_folders().size(), 1u);
  const fs::path index_dir = configuration::index_dir("demo", home_.path());
  fs::create_directories(index_dir);
  test_support::write_file(index_dir / (".current.tmp-" + std::to_string(killed)), "index-x.db");
  test_support::write_file(index_dir / (".current.tmp-" + std::to_string(::getpid())), "index-y.db");
  // A scratch folder of a live process (this one) stays.
  const std::string live = "trevik-index-" + std::to_string(::getpid()) + "-" +
                           std::to_string(common::process_start_time(::getpid()).value_or(0)) + "-abcdef";
  fs::create_directories(tmp_ / live);

  auto quick = env();
  quick["PATH"] = test_support::bin_dir().string() + ":" + original_path();
  const CliResult next =
      home_.run({"index", repo_.root().string(), "--slug", "demo", "--no-scip", "--no-semantic"}, quick);
  ASSERT_EQ(next.status, 0) << next;
  EXPECT_EQ(scratch_folders(), std::vector<std::string>{live});
  EXPECT_FALSE(fs::exists(index_dir / (".current.tmp-" + std::to_string(killed))));
  EXPECT_TRUE(fs::exists(index_dir / (".current.tmp-" + std::to_string(::getpid()))));
}

}  // namespace
}  // namespace trevik::cli::testing
