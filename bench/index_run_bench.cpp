// index_repo (SCIP and semantic off) on real source trees committed into a
// temporary git repository: a cold run, an unchanged reindex and a reindex
// after a one-file change, next to `ctags -R` over the same tree. Reports
// wall and CPU time (self and children), peak RSS of the process and of its
// largest child, and the time of each stage.
//
//   index_run_bench [--tree NAME DIR[,DIR...]]...
// Default trees: the Go standard library, and the Python standard library
// with parts of the system headers.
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

void print(const char* name, const Measured& m) {
  std::printf("%-10s wall %7.3f s  cpu self %7.3f s  cpu children %7.3f s |", name, m.wall, m.cpu_self,
              m.cpu_children);
  for (const auto& [stage, seconds] : m.stages) std::printf(" %s %.3f", stage.c_str(), seconds);
  std::printf("\n");
}

void bench_tree(const std::string& name, const std::vector<fs::path>& sources) {
  std::printf("== %s\n", name.c_str());
  test_support::GitRepo repo;
  std::size_t files = 0;
  fs::path first_file;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!fs::is_directory(sources[i])) {
      std::printf("missing: %s\n", sources[i].c_str());
      continue;
    }
    files += bench::copy_tree(sources[i], repo.root() / ("t" + std::to_string(i)));
  }
  repo.add_all();
  repo.commit("bench");
  std::printf("tree: %zu files\n", files);

  const Measured cold = run_index(repo.root());
  print("cold", cold);
  const Measured unchanged = run_index(repo.root());
  print("unchanged", unchanged);
  // One file changed: the first tracked Go or Python file gets one more line.
  const auto listed = repo.run_git({"ls-files"}).stdout_data;
  for (const std::string& path : common::splitlines(listed)) {
    if (common::ends_with(path, ".go") || common::ends_with(path, ".py")) {
      first_file = repo.root() / path;
      break;
    }
  }
  if (!first_file.empty()) {
    const std::string comment = common::ends_with(first_file.string(), ".go") ? "\n// bench\n" : "\n# bench\n";
    test_support::write_file(first_file, test_support::read_file(first_file) + comment);
    repo.add_all();
    repo.commit("one change");
    print("one file", run_index(repo.root()));
  }

  test_support::TempDir tags;
  const double ctags_cpu0 = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const auto ctags = common::run_process({"ctags", "-R", "-f", (tags / "tags").string(), repo.root().string()});
  const double ctags_wall = bench::seconds_since(start);
  std::printf("%-10s wall %7.3f s  cpu %7.3f s (exit %d)\n", "ctags -R", ctags_wall,
              bench::cpu_seconds(RUSAGE_CHILDREN) - ctags_cpu0, ctags.returncode);
  std::printf("cold / ctags = %.2f   unchanged / cold = %.3f\n", cold.wall / ctags_wall, unchanged.wall / cold.wall);
  // A child started by posix_spawn inherits its parent's peak in its own
  // rusage, so the largest child (the shard build) is measured on its own,
  // under /usr/bin/time, which forks from a small process.
  std::string zoekt_peak = "not measured (no /usr/bin/time)";
  if (fs::exists("/usr/bin/time")) {
    test_support::TempDir shards;
    const auto timed = common::run_process({"/usr/bin/time", "-f", "%M", "zoekt-git-index", "-index",
                                            shards.path().string(), "-incremental=false", "-submodules=false",
                                            repo.root().string()});
    const auto lines = common::splitlines(timed.stderr_data);
    if (!lines.empty()) zoekt_peak = std::to_string(std::stoll(lines.back()) / 1024) + " MiB";
  }
  std::printf("peak RSS: process %.1f MiB; zoekt-git-index alone %s\n", bench::peak_rss_mib(RUSAGE_SELF),
              zoekt_peak.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::vector<fs::path>>> trees;
  for (int i = 1; i < argc; i += 3) {
    if (std::string(argv[i]) != "--tree" || i + 2 >= argc) {
      std::fprintf(stderr, "usage: index_run_bench [--tree NAME DIR[,DIR...]]...\n");
      return 2;
    }
    std::vector<fs::path> dirs;
    for (const std::string& dir : common::split(argv[i + 2], ",")) dirs.emplace_back(dir);
    trees.emplace_back(argv[i + 1], dirs);
  }
  if (trees.empty()) {
    trees = {{"go stdlib", {"/usr/share/go-1.19/src"}},
             {"python stdlib + headers",
              {"/usr/lib/python3.11", "/usr/include/c++", "/usr/include/linux", "/usr/include/unicode"}}};
  }
  test_support::TempDir home("trevik-bench-");
  ::setenv("TREVIK_HOME", (home / "data").c_str(), 1);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (std::string(TREVIK_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  for (const auto& [name, dirs] : trees) {
    bench_tree(name, dirs);
    // Each tree starts from an empty data directory.
    fs::remove_all(home / "data");
  }
  return 0;
}
