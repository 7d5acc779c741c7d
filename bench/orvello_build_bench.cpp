// Capture plus syntax build on real git checkouts: a cold build, then an
// unchanged rebuild that reuses every file from the first (with the capture's
// stat cache, as the index run does, and once more without it), next to
// `ctags -R` over the same checkout in the same run (median of --runs).
//
//   orvello_build_bench [--runs N] [--cold-only] [SOURCE...]
// A SOURCE that is the top of a git work tree is cloned at its HEAD; any
// other folder is copied and committed whole (see Checkout). The default is
// the Go standard library and this repository's own checkout.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.hpp"
#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "orvello/orvello.hpp"
#include "support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace orvello = trevik::orvello;
using trevik::bench::Clock;
using trevik::bench::cpu_seconds;
using trevik::bench::seconds_since;

namespace {

struct Run {
  double capture = 0;
  double build = 0;
  double cpu = 0;
  double total() const { return capture + build; }
  orvello::SyntaxBuildReport report;
};

// `stat_cache` as the index run passes it (none: every file is hashed).
Run run_once(const fs::path& repo, const fs::path& scratch, trevik::common::Database* previous,
             const std::optional<fs::path>& stat_cache) {
  fs::remove_all(scratch);
  Run run;
  const double cpu_start = cpu_seconds(RUSAGE_SELF);
  auto start = Clock::now();
  const auto manifest = orvello::capture_sources(repo, scratch, {.stat_cache = stat_cache});
  run.capture = seconds_since(start);
  trevik::syntax::ParserPool pool;
  start = Clock::now();
  run.report = orvello::build_orvello(scratch / "syntax.db", manifest, {.pool = pool, .previous = previous});
  run.build = seconds_since(start);
  run.cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
  return run;
}

template <class F>
Run median_run(int runs, F&& once) {
  return trevik::bench::median_of<Run>(runs, std::forward<F>(once),
                                       [](const Run& run) { return run.total(); });
}

void print(const char* name, const Run& run) {
  const auto& c = run.report.counts;
  std::printf(
      "%-10s capture %7.3f s  build %7.3f s  total %7.3f s  cpu %7.3f s  (parsed %lld partial %lld failed "
      "%lld "
      "skipped %lld unsupported %lld, reused %lld)\n",
      name, run.capture, run.build, run.total(), run.cpu, static_cast<long long>(c.parsed),
      static_cast<long long>(c.partial), static_cast<long long>(c.failed), static_cast<long long>(c.skipped),
      static_cast<long long>(c.unsupported), static_cast<long long>(run.report.reused_files));
}

void bench_source(const fs::path& source, int runs, bool cold_only) {
  trevik::bench::Checkout checkout(source);
  std::printf("== %s (%s): %zu tracked files\n", source.c_str(), checkout.kind().c_str(),
              checkout.tracked_files());
  trevik::test_support::TempDir scratch;
  // Cold: no stat cache yet (the run writes one); unchanged: the index run's
  // capture, which trusts it; and the same without it, for comparison.
  const fs::path stat_cache = scratch / "capture.stat";
  const Run cold = median_run(runs, [&] {
    fs::remove(stat_cache);
    return run_once(checkout.root(), scratch / "cold", nullptr, stat_cache);
  });
  print("cold", cold);
  if (cold_only) return;
  // The median cold run's database is not kept; the last one is as good a
  // previous snapshot (same rows).
  {
    auto db = trevik::common::Database::open_read_only(scratch / "cold/syntax.db");
    auto stmt = db.prepare("SELECT COUNT(*) FROM syntax_symbols");
    stmt.step();
    std::printf("declarations: %lld\n", static_cast<long long>(stmt.column_int(0)));
  }
  auto previous = trevik::common::Database::open_read_only(scratch / "cold/syntax.db");
  const Run warm =
      median_run(runs, [&] { return run_once(checkout.root(), scratch / "warm", &previous, stat_cache); });
  print("unchanged", warm);
  const Run rehashed =
      median_run(runs, [&] { return run_once(checkout.root(), scratch / "warm", &previous, std::nullopt); });
  print("no cache", rehashed);
  // The unchanged capture alone, with and without the stat cache, taken in
  // turns so that both see the same load; then validation, which reads no
  // file that the cache vouches for.
  {
    std::vector<double> with, without, validate_with, validate_without;
    for (int i = 0; i < std::max(runs, 5); ++i) {
      for (const bool cached : {true, false}) {
        const std::optional<fs::path> cache = cached ? std::optional<fs::path>(stat_cache) : std::nullopt;
        fs::remove_all(scratch / "capture");
        auto start = Clock::now();
        const auto manifest =
            orvello::capture_sources(checkout.root(), scratch / "capture", {.stat_cache = cache});
        (cached ? with : without).push_back(seconds_since(start));
        start = Clock::now();
        orvello::validate_sources(checkout.root(), manifest, {.stat_cache = cache});
        (cached ? validate_with : validate_without).push_back(seconds_since(start));
      }
    }
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("unchanged capture %.3f s, validation %.3f s with the stat cache; %.3f s, %.3f s without\n",
                med(with), med(validate_with), med(without), med(validate_without));
  }

  // ctags over the same files: the checkout without its .git folder.
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const auto ctags = trevik::common::run_process(
        {"ctags", "-R", "--exclude=.git", "-f", (scratch / "tags").string(), "."}, {.cwd = checkout.root()});
    walls.push_back(seconds_since(start));
    cpus.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu0);
    if (ctags.returncode != 0) std::cerr << "ctags failed: " << ctags.stderr_data << "\n";
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  const double ctags_wall = walls[walls.size() / 2], ctags_cpu = cpus[cpus.size() / 2];
  std::printf("%-10s %7.3f s  cpu %7.3f s\n", "ctags -R", ctags_wall, ctags_cpu);
  std::printf("cold / ctags: wall %.2f  cpu %.2f   unchanged / cold: wall %.3f\n\n",
              cold.total() / ctags_wall, cold.cpu / ctags_cpu, warm.total() / cold.total());
}

}  // namespace

int main(int argc, char** argv) {
  // --cold-only: the cold build alone, for comparing builds of the program.
  const auto cold_only_flag = std::find(argv + 1, argv + argc, std::string_view("--cold-only"));
  const bool cold_only = cold_only_flag != argv + argc;
  if (cold_only) std::rotate(cold_only_flag, cold_only_flag + 1, argv + argc--);
  const auto args =
      trevik::bench::parse_runs_and_sources(argc, argv, {"/usr/share/go-1.19/src", TREVIK_SOURCE_DIR});
  for (const auto& source : args.sources) bench_source(source, args.runs, cold_only);
  return 0;
}
