// The component's process-wide zoekt lifecycle: concurrent callers share one
// web server, and shutdown() stops it. Its own test program, because the
// lifecycle reads the port once, when it is first made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/mcp.hpp"
#include "search/lifecycle.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace trevik::mcp {
namespace {

// Pids of this process's children running `program`.
std::vector<int> children_running(const std::string& program) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories in /proc have all-digit names, which is also what lets std::stoi convert
    // the name further down.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can exit between the directory listing and this read, so a failed read means skip,
    // not error.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    // The command name may itself contain spaces or parentheses, so only the last ')' ends it: "42
    // (a) b) S 7" leaves "S 7" once the ") " is skipped, giving state S and parent 7.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    // A zombie has exited but still has its /proc entry until it is reaped, so it must not count
    // as running.
    if (ppid != ::getpid() || state == "Z") continue;
    std::error_code error;
    // The error_code overload keeps a vanished process or unreadable link from throwing.
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe.filename() == program) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(McpZoektTest, SixteenThreadsAskingAtOnceStartOneServerThatShutdownStops) {
  test_support::TempDir home;
  test_support::ScopedEnv home_env("TREVIK_HOME", home.path().c_str());
  const std::string port = std::to_string(test_support::unused_port());
  test_support::ScopedEnv port_env("TREVIK_ZOEKT_PORT", port.c_str());
  test_support::ScopedEnv path_env("PATH",
                                   (test_support::bin_dir().string() + ":" + ::getenv("PATH")).c_str());

  // Asking for the URL must not start a server by itself.
  EXPECT_EQ(zoekt_base_url_or_none(), std::nullopt);
  std::vector<std::string> urls(16);
  std::vector<std::thread> threads;
  // The vector is already at full size and each thread writes only its own string, so no lock is
  // needed; the joins make the results readable here.
  for (auto& url : urls) threads.emplace_back([&url] { url = zoekt().ensure_running(); });
  for (auto& t : threads) t.join();
  // Equal URLs alone would not prove a single process, hence the count of children next.
  for (const auto& url : urls) EXPECT_EQ(url, "http://127.0.0.1:" + port);
  const auto servers = children_running("zoekt-webserver");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(zoekt_base_url_or_none(), "http://127.0.0.1:" + port);

  shutdown();
  EXPECT_TRUE(children_running("zoekt-webserver").empty());
  EXPECT_FALSE(std::filesystem::exists(home / "zoekt-webserver.pid"));
  EXPECT_EQ(zoekt_base_url_or_none(), std::nullopt);
  shutdown();  // idempotent
}

}  // namespace
}  // namespace trevik::mcp
