// index_repo (SCIP and semantic off) on real git checkouts: a cold run, an
// unchanged reindex and a reindex after a one-file change, next to
// `ctags -R` over the same checkout in the same run. Reports wall and CPU
// time (self and children) and the time of each stage (median of --runs),
// then the peak RSS of `trevik index` as a program (the largest of trevik
// and its children) and of each zoekt-git-index and SCIP indexer child.
// With --scip it also runs SCIP on: a cold run, then unchanged reindexes
// with SCIP on interleaved with unchanged reindexes with --no-scip (each
// kind in a data folder of its own, so that each run follows one of its
// kind), whose difference is what the reuse of SCIP output leaves.
//
//   index_run_bench [--runs N] [--scip] [SOURCE...]
// A SOURCE that is the top of a git work tree is cloned at its HEAD; any
// other folder is copied and committed whole (see Checkout); a copy with
// TypeScript files and no tsconfig.json gets one. The default is the Go
// standard library and this repository's own checkout.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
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

Measured run_index(const fs::path& repo, bool scip = false,
                   const std::optional<fs::path>& root = std::nullopt) {
  Measured m;
  const double self0 = bench::cpu_seconds(RUSAGE_SELF);
  const double children0 = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  tamberlo::index_repo(repo, {.slug = "bench",
                              .root = root,
                              .scip = scip,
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
  std::printf("%-10s wall %7.3f s  cpu %7.3f s (self %.3f, children %.3f) |", name, m.wall, m.cpu(),
              m.cpu_self, m.cpu_children);
  for (const auto& [stage, seconds] : m.stages) std::printf(" %s %.3f", stage.c_str(), seconds);
  std::printf("\n");
}

// Wrappers of the children whose peak memory is wanted, first on PATH while
// they live: each appends "<program> <peak KiB>" to a log.
class ChildPeaks {
 public:
  ChildPeaks() {
    for (const char* program : {"zoekt-git-index", "scip-typescript", "scip-python"}) {
      const auto real = common::which(program);
      if (!real) continue;
      const fs::path wrapper = dir_ / program;
      test_support::write_file(wrapper, "#!/bin/sh\nexec /usr/bin/time -a -o '" + (dir_ / "log").string() +
                                            "' -f '" + program + " %M' '" + real->string() + "' \"$@\"\n");
      fs::permissions(wrapper, fs::perms::owner_all);
    }
  }
  const fs::path& dir() const { return dir_.path(); }
  // The largest peak of each program logged since the last call, in MiB.
  std::map<std::string, double> take() {
    std::map<std::string, double> peaks;
    std::error_code ec;
    if (!fs::exists(dir_ / "log", ec)) return peaks;
    for (const std::string& line : common::splitlines(test_support::read_file(dir_ / "log"))) {
      const auto fields = common::split(line, " ");
      if (fields.size() != 2) continue;
      double& peak = peaks[fields[0]];
      peak = std::max(peak, std::atof(fields[1].c_str()) / 1024.0);
    }
    fs::remove(dir_ / "log");
    return peaks;
  }

 private:
  test_support::TempDir dir_{"trevik-bench-peaks-"};
};

std::string describe(const std::map<std::string, double>& peaks) {
  std::string text;
  for (const auto& [program, mib] : peaks) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.1f MiB", text.empty() ? "" : ", ", program.c_str(), mib);
    text += part;
  }
  return text.empty() ? "none" : text;
}

// Cold SCIP run, then unchanged reindexes with SCIP on and off in turn, each
// kind in a data folder of its own, so every run follows one of its kind.
void bench_scip(bench::Checkout& checkout, const fs::path& data, int runs) {
  fs::remove_all(data);
  const fs::path scip_root = data / "scip", plain_root = data / "no-scip";
  const Measured cold = run_index(checkout.root(), true, scip_root);
  run_index(checkout.root(), false, plain_root);
  std::vector<Measured> with_scip, without_scip;
  for (int i = 0; i < runs; ++i) {
    with_scip.push_back(run_index(checkout.root(), true, scip_root));
    without_scip.push_back(run_index(checkout.root(), false, plain_root));
  }
  fs::remove_all(data);
  const Measured on = median(with_scip), off = median(without_scip);
  print("scip cold", cold);
  print("scip unch", on);
  print("noscip un", off);
  std::printf("SCIP-unchanged - no-SCIP unchanged: %.3f s\n", on.wall - off.wall);
}

// A copy of a TypeScript tree needs a project file for scip-typescript.
void add_tsconfig_when_missing(bench::Checkout& checkout) {
  if (fs::exists(checkout.root() / "tsconfig.json")) return;
  const std::string listed = checkout.repo().run_git({"ls-files"}).stdout_data;
  if (listed.find(".ts\n") == std::string::npos) return;
  test_support::write_file(
      checkout.root() / "tsconfig.json",
      R"({"compilerOptions": {"target": "es2020", "types": []}, "include": ["**/*.ts"]})");
  checkout.repo().add_all();
  checkout.repo().commit("tsconfig");
}

void bench_source(const fs::path& source, const fs::path& data, int runs, bool scip) {
  bench::Checkout checkout(source);
  add_tsconfig_when_missing(checkout);
  std::printf("== %s (%s): %zu tracked files\n", source.c_str(), checkout.kind().c_str(),
              checkout.tracked_files());
  if (scip) bench_scip(checkout, data, runs);

  std::vector<Measured> colds, unchangeds;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(data);  // every cold run starts from an empty data directory
    colds.push_back(run_index(checkout.root()));
    unchangeds.push_back(run_index(checkout.root()));
  }
  const Measured cold = median(colds), unchanged = median(unchangeds);
  print("cold", cold);
  print("unchanged", unchanged);

  // One file changed: the first tracked file of a parsed language gets one
  // more comment line and is committed, before each of the runs.
  for (const std::string& path : common::splitlines(checkout.repo().run_git({"ls-files"}).stdout_data)) {
    const bool slashes =
        common::ends_with(path, ".go") || common::ends_with(path, ".c") || common::ends_with(path, ".java");
    const char* comment = slashes ? "\n// bench\n" : common::ends_with(path, ".py") ? "\n# bench\n" : nullptr;
    if (comment == nullptr) continue;
    const fs::path file = checkout.root() / path;
    std::vector<Measured> one_file;
    for (int i = 0; i < runs; ++i) {
      test_support::write_file(file, test_support::read_file(file) + comment);
      checkout.repo().add_all();
      checkout.repo().commit("one change");
      one_file.push_back(run_index(checkout.root()));
    }
    const Measured changed = median(one_file);
    print("one file", changed);
    std::printf("one file / cold: wall %.3f\n", changed.wall / cold.wall);
    break;
  }

  std::vector<double> walls, cpus;
  test_support::TempDir tags;
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = bench::cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const auto ctags = common::run_process(
        {"ctags", "-R", "--exclude=.git", "-f", (tags / "tags").string(), "."}, {.cwd = checkout.root()});
    walls.push_back(bench::seconds_since(start));
    cpus.push_back(bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0);
    if (ctags.returncode != 0) std::printf("ctags exit %d\n", ctags.returncode);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  const double ctags_wall = walls[walls.size() / 2], ctags_cpu = cpus[cpus.size() / 2];
  std::printf("%-10s wall %7.3f s  cpu %7.3f s\n", "ctags -R", ctags_wall, ctags_cpu);
  std::printf("cold / ctags: wall %.2f  cpu %.2f   unchanged / cold: wall %.3f  cpu %.3f\n",
              cold.wall / ctags_wall, cold.cpu() / ctags_cpu, unchanged.wall / cold.wall,
              unchanged.cpu() / cold.cpu());

  // The program as a user runs it. /usr/bin/time reports the largest peak of
  // trevik and each child it waited for; the children run one at a time.
  fs::remove_all(data);
  const std::vector<std::string> argv{std::string(TREVIK_BIN_DIR) + "/trevik",
                                      "index",
                                      "--slug",
                                      "bench",
                                      "--no-scip",
                                      "--no-semantic",
                                      checkout.root().string()};
  ChildPeaks peaks;
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (peaks.dir().string() + ":" + path).c_str(), 1);
  const auto timed_cold = bench::time_command(argv);
  const auto cold_children = peaks.take();
  const auto timed_unchanged = bench::time_command(argv);
  const auto unchanged_children = peaks.take();
  ::setenv("PATH", path.c_str(), 1);
  if (timed_cold && timed_unchanged) {
    std::printf(
        "trevik index: cold wall %.2f s cpu %.2f s peak RSS %.1f MiB (children: %s); unchanged wall %.2f s "
        "cpu %.2f s peak RSS %.1f MiB (children: %s) (exit %d, %d)\n",
        timed_cold->wall, timed_cold->cpu, timed_cold->peak_mib, describe(cold_children).c_str(),
        timed_unchanged->wall, timed_unchanged->cpu, timed_unchanged->peak_mib,
        describe(unchanged_children).c_str(), timed_cold->returncode, timed_unchanged->returncode);
  } else {
    std::printf("trevik index peak RSS: not measured (no /usr/bin/time)\n");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool scip = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string(argv[i]) == "--scip") {
      scip = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  const auto args = bench::parse_runs_and_sources(static_cast<int>(rest.size()), rest.data(),
                                                  {"/usr/share/go-1.19/src", TREVIK_SOURCE_DIR});
  test_support::TempDir home("trevik-bench-");
  ::setenv("TREVIK_HOME", (home / "data").c_str(), 1);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (std::string(TREVIK_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  for (const auto& source : args.sources) {
    bench_source(source, home / "data", args.runs, scip);
    fs::remove_all(home / "data");
  }
  return 0;
}
