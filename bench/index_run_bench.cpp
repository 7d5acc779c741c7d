// index_repo (SCIP and semantic off) on real git checkouts: a cold run, an
// unchanged reindex and a reindex after a one-file change, next to
// `ctags -R` over the same checkout in the same run. Reports wall and CPU
// time (self and children) and the time of each stage (median of --runs),
// then the peak RSS of `trevik index` as a program, children included.
//
//   index_run_bench [--runs N] [SOURCE...]
// A SOURCE that is the top of a git work tree is cloned at its HEAD; any
// other folder is copied and committed whole (see Checkout). The default is
// the Go standard library and this repository's own checkout.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/temp_repo.hpp"
#include "tamberlo/index_run.hpp"

namespace fs = std::filesystem;
using namespace trevik;
using bench::Clock;

namespace {

struct Measured {
  double wall = 0;
  double cpu_self = 0;
  double cpu_children = 0;
  double cpu() const { return cpu_self + cpu_children; }
  std::vector<std::pair<std::string, double>> stages;
};

Measured run_index(const fs::path& repo) {
  Measured m;
  const double self0 = bench::cpu_seconds(RUSAGE_SELF);
  const double children0 = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  tamberlo::index_repo(repo, {.slug = "bench",
                              .scip = false,
                              .semantic = false,
                              .on_stage = [&](std::string_view stage, std::chrono::duration<double> seconds) {
                                m.stages.emplace_back(std::string(stage), seconds.count());
                              }});
  m.wall = bench::seconds_since(start);
  m.cpu_self = bench::cpu_seconds(RUSAGE_SELF) - self0;
  m.cpu_children = bench::cpu_seconds(RUSAGE_CHILDREN) - children0;
  return m;
}

Measured median(std::vector<Measured> all) {
  std::sort(all.begin(), all.end(), [](const Measured& a, const Measured& b) { return a.wall < b.wall; });
  return all[all.size() / 2];
}

void print(const char* name, const Measured& m) {
  std::printf("%-10s wall %7.3f s  cpu %7.3f s (self %.3f, children %.3f) |", name, m.wall, m.cpu(), m.cpu_self,
              m.cpu_children);
  for (const auto& [stage, seconds] : m.stages) std::printf(" %s %.3f", stage.c_str(), seconds);
  std::printf("\n");
}

void bench_source(const fs::path& source, const fs::path& data, int runs) {
  bench::Checkout checkout(source);
  std::printf("== %s (%s): %zu tracked files\n", source.c_str(), checkout.kind().c_str(), checkout.tracked_files());

  std::vector<Measured> colds, unchangeds;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(data);  // every cold run starts from an empty data directory
    colds.push_back(run_index(checkout.root()));
    unchangeds.push_back(run_index(checkout.root()));
  }
  const Measured cold = median(colds), unchanged = median(unchangeds);
  print("cold", cold);
  print("unchanged", unchanged);

  // One file changed: the first tracked file of a parsed language gets one more comment line.
  for (const std::string& path : common::splitlines(checkout.repo().run_git({"ls-files"}).stdout_data)) {
    const char* comment = common::ends_with(path, ".go") || common::ends_with(path, ".c") ? "\n// bench\n"
                          : common::ends_with(path, ".py")                                ? "\n# bench\n"
                                                                                          : nullptr;
    if (comment == nullptr) continue;
    const fs::path file = checkout.root() / path;
    test_support::write_file(file, test_support::read_file(file) + comment);
    checkout.repo().add_all();
    checkout.repo().commit("one change");
    print("one file", run_index(checkout.root()));
    break;
  }

  std::vector<double> walls, cpus;
  test_support::TempDir tags;
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = bench::cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const auto ctags = common::run_process({"ctags", "-R", "--exclude=.git", "-f", (tags / "tags").string(), "."},
                                           {.cwd = checkout.root()});
    walls.push_back(bench::seconds_since(start));
    cpus.push_back(bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0);
    if (ctags.returncode != 0) std::printf("ctags exit %d\n", ctags.returncode);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  const double ctags_wall = walls[walls.size() / 2], ctags_cpu = cpus[cpus.size() / 2];
  std::printf("%-10s wall %7.3f s  cpu %7.3f s\n", "ctags -R", ctags_wall, ctags_cpu);
  std::printf("cold / ctags: wall %.2f  cpu %.2f   unchanged / cold: wall %.3f  cpu %.3f\n", cold.wall / ctags_wall,
              cold.cpu() / ctags_cpu, unchanged.wall / cold.wall, unchanged.cpu() / cold.cpu());

  // The program as a user runs it. /usr/bin/time reports the largest peak of
  // trevik and each child it waited for; the children run one at a time.
  fs::remove_all(data);
  const std::vector<std::string> argv{std::string(TREVIK_BIN_DIR) + "/trevik", "index", "--slug", "bench",
                                      "--no-scip", "--no-semantic", checkout.root().string()};
  const auto timed_cold = bench::time_command(argv);
  const auto timed_unchanged = bench::time_command(argv);
  if (timed_cold && timed_unchanged) {
    std::printf("trevik index: cold wall %.2f s cpu %.2f s peak RSS %.1f MiB; unchanged wall %.2f s cpu %.2f s "
                "peak RSS %.1f MiB (exit %d, %d)\n",
                timed_cold->wall, timed_cold->cpu, timed_cold->peak_mib, timed_unchanged->wall, timed_unchanged->cpu,
                timed_unchanged->peak_mib, timed_cold->returncode, timed_unchanged->returncode);
  } else {
    std::printf("trevik index peak RSS: not measured (no /usr/bin/time)\n");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::parse_runs_and_sources(argc, argv, {"/usr/share/go-1.19/src", TREVIK_SOURCE_DIR});
  test_support::TempDir home("trevik-bench-");
  ::setenv("TREVIK_HOME", (home / "data").c_str(), 1);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (std::string(TREVIK_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  for (const auto& source : args.sources) {
    bench_source(source, home / "data", args.runs);
    fs::remove_all(home / "data");
  }
  return 0;
}
