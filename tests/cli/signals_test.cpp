// How the real `trevik` program ends on signals while work is in flight.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.hpp"
#include "search/lifecycle.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/temp_repo.hpp"

namespace trevik::cli::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A small repository indexed into `home` under the slug "demo".
void index_demo(const CliHome& home, const test_support::GitRepo& repo) {
  repo.commit_files({{"src/app.py", "def handle(request):\n    return request\n"},
                     {"README.md", "demo\n"}});
  const CliResult indexed = home.run({"index", repo.root().string(), "--slug", "demo", "--no-semantic", "--no-scip"});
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

}  // namespace
}  // namespace trevik::cli::testing
