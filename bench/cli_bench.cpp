// The trevik command as a user runs it, each run a new process:
//  - start-up: `trevik --help`, `trevik list` and `trevik status` on a data
//    directory of one small repository, each paired with `git --version` in
//    the same interleaved loop: median wall and CPU time and the ratio to
//    git's (aim: at most 2x),
//  - `trevik list` over a registry of 1,000 repositories,
//  - `trevik status` of a repository whose snapshot holds 100,000 SCIP
//    symbols and 102,000 declarations (the navigation benchmarks' snapshot),
//    both as p50/p95 wall time next to starting /bin/true;
//  - watch: the delay from the last write of a burst to the "change
//    detected" line (the debounce delay plus up to one 0.5 s poll), and the
//    time from start to the "watching" line on a tree of 10,000 folders.
// Run: build with -DTREVIK_BENCH=ON, then build-*/bench/cli_bench.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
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
    if (result.returncode != 0)
      std::fprintf(stderr, "%s: exit %d: %s\n", label, result.returncode, result.stderr_data.c_str());
  }
  std::sort(times.begin(), times.end());
  std::printf("%-36s p50 %7.2f ms   p95 %7.2f ms\n", label, times[RUNS / 2], times[RUNS * 95 / 100]);
}

// Wall and CPU (user + system) milliseconds of one run of `argv` (found on
// PATH), its output thrown away, with `extra_env` added to the environment.
struct SpawnTime {
  double wall_ms = 0;
  double cpu_ms = 0;
};

SpawnTime time_spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env(extra_env.size());
  for (std::size_t i = 0; i < extra_env.size(); ++i) env[i] = const_cast<char*>(extra_env[i].c_str());
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double wall = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "%s: exit status %d\n", argv[0].c_str(), status);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return {wall, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// `git --version` and three trevik commands in one loop, RUNS rounds, so
// that load changes reach all of them alike.
void bench_start_up(const std::vector<std::string>& env) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"git --version", {"git", "--version"}},
      {"trevik --help", {trevik_program(), "--help"}},
      {"trevik list (1 row)", {trevik_program(), "list"}},
      {"trevik status (small repository)", {trevik_program(), "status", "demo"}},
  };
  std::vector<std::vector<double>> wall(commands.size()), cpu(commands.size());
  for (int round = 0; round < RUNS; ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const SpawnTime t = time_spawn(commands[i].second, env);
      wall[i].push_back(t.wall_ms);
      cpu[i].push_back(t.cpu_ms);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double git_wall = median(wall[0]), git_cpu = median(cpu[0]);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const double w = median(wall[i]), c = median(cpu[i]);
    std::printf("start-up %-32s wall %6.2f ms (%4.2fx git)  cpu %6.2f ms (%4.2fx git)\n",
                commands[i].first.c_str(), w, w / git_wall, c, c / git_cpu);
  }
  std::printf("start-up aim: trevik commands <= 2.00x git --version\n");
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
  std::printf(
      "watch delay, debounce %.1f s             min %5.2f s  median %5.2f s  max %5.2f s (aim: <= %.1f s)\n",
      debounce, delays.front(), delays[delays.size() / 2], delays.back(), debounce + 0.6);
}

void bench_watch_start() {
  test_support::GitRepo repo;
  repo.commit_files({{"README", "x\n"}});
  for (int a = 0; a < 100; ++a)
    for (int b = 0; b < 100; ++b)
      fs::create_directories(repo.root() / ("d" + std::to_string(a)) / ("e" + std::to_string(b)));
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    Watch watch(repo.root(), "5");
    watch.line();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("watch start, 10,100 folders             min %6.1f ms  median %6.1f ms  max %6.1f ms\n",
              times.front(), times[times.size() / 2], times.back());
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  {
    test_support::TempDir small("trevik-bench-startup-");
    test_support::GitRepo repo;
    repo.commit_files({{"src/a.py", "def main():\n    return 0\n"}});
    const std::vector<std::string> env = {
        "TREVIK_HOME=" + small.path().string(),
        "PATH=" + test_support::bin_dir().string() + ":" + std::getenv("PATH")};
    const auto index = common::run_process(
        {trevik_program(), "index", repo.root().string(), "--slug", "demo", "--no-scip", "--no-semantic"},
        {.env = {{"TREVIK_HOME", small.path().string()}, {"PATH", env[1].substr(5)}}});
    if (index.returncode != 0)
      std::fprintf(stderr, "index of the small repository failed: %s\n", index.stderr_data.c_str());
    bench_start_up(env);
  }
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
    reg.upsert("large", "/src/large", "python", "0123456789abcdef0123456789abcdef01234567",
               registry::INDEXED_STATUS);
  }
  home.publish("large", bench::large_snapshot());

  report_spawns("/bin/true (process start)", {"/bin/true"});
  report_spawns("trevik list (1,001 rows)", {trevik_program(), "list"});
  report_spawns("trevik status (100,000 symbols)", {trevik_program(), "status", "large"});
  bench_watch_delay();
  bench_watch_start();
  return 0;
}
