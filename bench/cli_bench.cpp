// The trevik command as a user runs it, each run a new process:
//  - `trevik list` over a registry of 1,000 repositories,
//  - `trevik status` of a repository whose snapshot holds 100,000 SCIP
//    symbols and 102,000 declarations (the navigation benchmarks' snapshot),
//    both as p50/p95 wall time next to starting /bin/true;
//  - watch: the delay from the last write of a burst to the "change
//    detected" line (the debounce delay plus up to one 0.5 s poll), and the
//    time from start to the "watching" line on a tree of 10,000 folders.
// Run: build with -DTREVIK_BENCH=ON, then build-*/bench/cli_bench.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "interfaces/registry.hpp"
#include "large_snapshot.hpp"
#include "query/snapshot_fixture.hpp"
#include "support/paths.hpp"
#include "support/pipe.hpp"
#include "support/temp_repo.hpp"

namespace {

using namespace trevik;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int RUNS = 50;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string trevik_program() { return (test_support::bin_dir() / "trevik").string(); }

// p50 and p95 of `RUNS` spawned runs of `argv`, in milliseconds.
void report_spawns(const char* label, const std::vector<std::string>& argv) {
  std::vector<double> times;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = Clock::now();
    const common::RunResult result = common::run_process(argv);
    times.push_back(ms_since(start));
    if (result.returncode != 0) std::fprintf(stderr, "%s: exit %d: %s\n", label, result.returncode, result.stderr_data.c_str());
  }
  std::sort(times.begin(), times.end());
  std::printf("%-36s p50 %7.2f ms   p95 %7.2f ms\n", label, times[RUNS / 2], times[RUNS * 95 / 100]);
}

// A watch process with its stdout on a pipe.
struct Watch {
  explicit Watch(const fs::path& repo, const std::string& debounce) {
    test_support::Pipe out = test_support::make_pipe();
    child = common::ChildProcess::spawn(
        {trevik_program(), "watch", repo.string(), "--debounce", debounce, "--no-scip", "--no-semantic"},
        {.env = {{"PATH", test_support::bin_dir().string() + ":" + std::getenv("PATH")}},
         .stdout_fd = out.write_end.get()});
    read_end = std::move(out.read_end);
  }
  ~Watch() {
    child.send_signal(SIGINT);
    child.wait();
  }
  std::string line() { return test_support::read_line(read_end.get(), std::chrono::seconds(120)); }
  common::ChildProcess child;
  common::Fd read_end;
};

void bench_watch_delay() {
  test_support::GitRepo repo;
  repo.commit_files({{"src/a.py", "x = 0\n"}});
  const double debounce = 1.0;
  Watch watch(repo.root(), "1.0");
  watch.line();
  std::vector<double> delays;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 10; ++i) repo.write("src/a.py", "x = " + std::to_string(round * 10 + i) + "\n");
    const auto last_write = Clock::now();
    watch.line();  // change detected
    delays.push_back(ms_since(last_write) / 1000.0);
    watch.line();  // reindexed
  }
  std::sort(delays.begin(), delays.end());
  std::printf("watch delay, debounce %.1f s             min %5.2f s  median %5.2f s  max %5.2f s (aim: <= %.1f s)\n",
              debounce, delays.front(), delays[delays.size() / 2], delays.back(), debounce + 0.6);
}

void bench_watch_start() {
  test_support::GitRepo repo;
  repo.commit_files({{"README", "x\n"}});
  for (int a = 0; a < 100; ++a)
    for (int b = 0; b < 100; ++b) fs::create_directories(repo.root() / ("d" + std::to_string(a)) / ("e" + std::to_string(b)));
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    Watch watch(repo.root(), "5");
    watch.line();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("watch start, 10,100 folders             min %6.1f ms  median %6.1f ms  max %6.1f ms\n", times.front(),
              times[times.size() / 2], times.back());
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  query::fixture::DataHome home;  // TREVIK_HOME for this process and its children
  {
    registry::Registry reg(home.path() / "registry.db");
    for (int i = 0; i < 1000; ++i) {
      char slug[32];
      std::snprintf(slug, sizeof slug, "repo-%04d", i);
      reg.upsert(slug, std::string("/src/") + slug, "python", "0123456789abcdef0123456789abcdef01234567",
                 i % 10 == 0 ? registry::DEGRADED_STATUS : registry::INDEXED_STATUS,
                 {.status_reason = "scip-python failed"});
    }
    reg.upsert("large", "/src/large", "python", "0123456789abcdef0123456789abcdef01234567", registry::INDEXED_STATUS);
  }
  home.publish("large", bench::large_snapshot());

  report_spawns("/bin/true (process start)", {"/bin/true"});
  report_spawns("trevik list (1,001 rows)", {trevik_program(), "list"});
  report_spawns("trevik status (100,000 symbols)", {trevik_program(), "status", "large"});
  bench_watch_delay();
  bench_watch_start();
  return 0;
}
