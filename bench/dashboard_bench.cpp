// The dashboard under 50 concurrent keep-alive clients on 127.0.0.1: p50 and
// p99 of /api/overview, /api/repos with 10 repositories, the log tail and
// /api/search, failed requests, and the most threads the server process ran.
// Each endpoint is measured alone for a bounded time.
// Run: build with -DTREVIK_BENCH=ON, then build-*/bench/dashboard_bench
// [seconds per endpoint, default 10] [clients, default 50].
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "common/slug.hpp"
#include "support/ports.hpp"
#include "support/temp_repo.hpp"

namespace {

using namespace trevik;
using Clock = std::chrono::steady_clock;

// Filled by each client thread on its own and then merged into one total per endpoint. A request
// lands in one of the two fields, so the percentiles describe successful answers only.
struct Figures {
  std::vector<double> ms;
  long failed = 0;
};

// Takes its own copy so that sorting leaves the caller's order alone. The rank is rounded down:
// with 10 values, p = 0.99 gives 0.99 * 9 = 8.91, so index 8, the second largest. No values, as
// when every request failed, gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// Reads the count from Linux's /proc; 0 means the file could not be read, for instance because the
// process is gone. The label is 8 characters long, and stol skips the blank after it.
long threads_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

// The dashboard's listening line from its stdout, within 30 seconds.
int listening_port(int fd) {
  // Kept across reads, as output may arrive in pieces, and quoted in the exception when no line
  // matches.
  std::string text;
  const std::regex line(R"(listening on http://127\.0\.0\.1:(\d+))");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    // The short 200 ms wait lets the loop look at its deadline even when the server prints
    // nothing.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error: no more output will come, so waiting out the deadline is
    // pointless.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    std::smatch m;
    if (std::regex_search(text, m, line)) return std::stoi(m[1]);
  }
  throw std::runtime_error("the dashboard did not print its listening line: " + text);
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  test_support::TempDir home("trevik-dashboard-bench-");
  const std::string bin = TREVIK_BENCH_BIN_DIR;
  // Indexing and the server get the same environment, so the dashboard finds the repositories
  // indexed below.
  const std::map<std::string, std::optional<std::string>> env{
      {"TREVIK_HOME", home.path().string()},
      {"PATH", bin + ":" + std::getenv("PATH")},
      {"TREVIK_ZOEKT_PORT", std::to_string(test_support::unused_port())},
  };

  // Ten small repositories indexed by the real trevik (text search and the
  // semantic index on, SCIP off).
  std::cout << "indexing 10 repositories ..." << std::endl;
  // Held until main returns, because the server is asked about these repositories long after this
  // loop.
  std::vector<std::unique_ptr<test_support::GitRepo>> repos;
  for (int r = 0; r < 10; ++r) {
    auto repo = std::make_unique<test_support::GitRepo>();
    std::vector<std::pair<std::string, std::string>> files;
    for (int f = 0; f < 20; ++f) {
      std::string text;
      for (int d = 0; d < 10; ++d) {
        // 20 files of 10 functions make 200 per repository. Their names repeat across
        // repositories; only the docstring's module number differs.
        text += "def parse_config_" + std::to_string(f) + "_" + std::to_string(d) + "(path):\n" +
                "    \"\"\"Reads the configuration file of module " + std::to_string(r) + ".\"\"\"\n" +
                "    return open(path).read().split()\n\n";
      }
      files.emplace_back("pkg/mod" + std::to_string(f) + ".py", text);
    }
    repo->commit_files(files);
    const auto result = common::run_process({bin + "/trevik", "index", repo->root().string(), "--no-scip"},
                                            {.env = env, .timeout = std::chrono::minutes(5)});
    if (result.returncode != 0) {
      std::cerr << "trevik index failed: " << result.stderr_data << std::endl;
      return 1;
    }
    repos.push_back(std::move(repo));
  }
  // Indexing ran without --slug, so the name is derived here from the folder. It picks both the
  // log file and the scope of the search.
  const std::string slug = common::slug_of(repos[0]->root().filename().string());
  {
    // A 4 MB log; the tail asks for its last 64 KiB.
    std::filesystem::create_directories(home.path() / "logs");
    // The enclosing block closes the stream, which flushes it before file_size is read.
    std::ofstream log(home.path() / "logs" / (slug + ".log"));
    for (int i = 0; i < 65536; ++i) log << "stage " << i << ": indexed some files of the repository\n";
  }
  const auto log_size = std::filesystem::file_size(home.path() / "logs" / (slug + ".log"));

  common::Pipe out = common::make_pipe();
  common::ChildProcess server =
      common::ChildProcess::spawn({bin + "/trevik", "dashboard", "--port", "0", "--no-open"},
                                  {.env = env, .stdout_fd = out.write_end.get()});
  // The parent must drop its write end, or listening_port would never see end of file if the
  // server exited early.
  out.write_end.reset();
  const int port = listening_port(out.read_end.get());
  std::cout << "dashboard on port " << port << ", " << clients << " clients, " << seconds
            << " s per endpoint\n";

  // The log offset cannot wrap below zero: 65536 lines of at least 46 bytes each are far more than
  // 65536 bytes.
  const std::vector<std::pair<std::string, std::string>> endpoints{
      {"/api/overview", "/api/overview"},
      {"/api/repos (10 rows, one git each)", "/api/repos"},
      {"log tail (last 64 KiB)", "/api/repos/" + slug + "/log?offset=" + std::to_string(log_size - 65536)},
      {"/api/search (scoped, three legs)", "/api/search?q=parse+config+file&repo=" + slug},
  };
  {
    // Warm-up: the search starts the zoekt web server and loads the models.
    httplib::Client warm("127.0.0.1", port);
    warm.set_read_timeout(60, 0);
    for (const auto &[label, path] : endpoints) (void)warm.Get(path);
  }

  std::printf("%-38s %8s %9s %9s %9s %8s %8s\n", "endpoint", "clients", "requests", "p50 ms", "p99 ms",
              "failed", "threads");
  // One client first as a baseline, then the full number. With the defaults that is 2 * 4 * 10 =
  // 80 seconds of measuring.
  for (const int concurrent : {1, clients}) {
    for (const auto &[label, path] : endpoints) {
      Figures all;
      std::mutex merge;
      std::atomic<bool> stop{false};
      std::atomic<long> max_threads{0};
      std::thread sampler([&] {
        while (!stop) {
          // Only this thread writes the maximum, so a separate load and store suffice. Peaks
          // shorter than the 20 ms between samples can be missed.
          max_threads = std::max(max_threads.load(), threads_of(server.pid()));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      std::vector<std::thread> workers;
      // One deadline for all workers. A request under way when it passes is still finished and
      // counted.
      const auto until = Clock::now() + std::chrono::seconds(seconds);
      for (int c = 0; c < concurrent; ++c) {
        workers.emplace_back([&, path = path] {
          // Collected locally so that workers contend for the mutex once, after their last
          // request, and not while measuring.
          Figures mine;
          httplib::Client client("127.0.0.1", port);
          client.set_keep_alive(true);
          client.set_read_timeout(30, 0);
          while (Clock::now() < until) {
            const auto start = Clock::now();
            const auto answer = client.Get(path);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            // An empty result is a transport error or a timeout; any status but 200 counts as
            // failed too.
            if (!answer || answer->status != 200) {
              ++mine.failed;
            } else {
              mine.ms.push_back(ms);
            }
          }
          std::lock_guard lock(merge);
          all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
          all.failed += mine.failed;
        });
      }
      // Workers end first so that the sampler covers the whole load. Both joins must come before
      // the locals these threads capture by reference go out of scope.
      for (auto &w : workers) w.join();
      stop = true;
      sampler.join();
      std::printf("%-38s %8d %9zu %9.2f %9.2f %8ld %8ld\n", label.c_str(), concurrent, all.ms.size(),
                  percentile(all.ms, 0.5), percentile(all.ms, 0.99), all.failed, max_threads.load());
    }
  }
  // Stopped here, while the temporary home and the repositories still exist.
  server.send_signal(SIGINT);
  server.wait(std::chrono::seconds(10));
  return 0;
}
