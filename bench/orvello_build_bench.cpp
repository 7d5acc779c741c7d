// Capture plus syntax build on a real source tree committed into a temporary
// git repository: a cold build, then an unchanged rebuild that reuses every
// file from the first, next to `ctags -R` over the same tree.
//
//   orvello_build_bench [SOURCE_DIR...]
// Each source directory is copied under its own folder; the default mixes
// Python, C and C++ from /usr/lib/python3.11 and parts of /usr/include.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "orvello/orvello.hpp"
#include "support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace orvello = trevik::orvello;
using trevik::bench::Clock;
using trevik::bench::copy_tree;
using trevik::bench::cpu_seconds;
using trevik::bench::seconds_since;

namespace {

struct Run {
  double capture = 0;
  double build = 0;
  double cpu = 0;
  orvello::SyntaxBuildReport report;
};

Run run_once(const fs::path& repo, const fs::path& scratch, trevik::common::Database* previous) {
  Run run;
  const double cpu_start = cpu_seconds(RUSAGE_SELF);
  auto start = Clock::now();
  const auto manifest = orvello::capture_sources(repo, scratch);
  run.capture = seconds_since(start);
  trevik::syntax::ParserPool pool;
  start = Clock::now();
  run.report = orvello::build_orvello(scratch / "syntax.db", manifest, {.pool = pool, .previous = previous});
  run.build = seconds_since(start);
  run.cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
  return run;
}

void print(const char* name, const Run& run) {
  const auto& c = run.report.counts;
  std::printf("%-10s capture %7.3f s  build %7.3f s  total %7.3f s  cpu %7.3f s  (parsed %lld partial %lld failed %lld "
              "skipped %lld unsupported %lld, reused %lld)\n",
              name, run.capture, run.build, run.capture + run.build, run.cpu, static_cast<long long>(c.parsed),
              static_cast<long long>(c.partial), static_cast<long long>(c.failed),
              static_cast<long long>(c.skipped), static_cast<long long>(c.unsupported),
              static_cast<long long>(run.report.reused_files));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> sources;
  for (int i = 1; i < argc; ++i) sources.emplace_back(argv[i]);
  if (sources.empty()) {
    sources = {"/usr/lib/python3.11", "/usr/include/c++", "/usr/include/linux", "/usr/include/unicode",
               "/usr/include/x86_64-linux-gnu", "/usr/include/google"};
  }
  trevik::test_support::GitRepo repo;
  std::size_t files = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!fs::is_directory(sources[i])) continue;
    files += copy_tree(sources[i], repo.root() / ("t" + std::to_string(i)));
    std::printf("source: %s\n", sources[i].c_str());
  }
  repo.add_all();
  repo.commit("bench");
  std::printf("tree: %zu files\n", files);

  trevik::test_support::TempDir scratch;
  const Run cold = run_once(repo.root(), scratch / "cold", nullptr);
  print("cold", cold);
  {
    auto db = trevik::common::Database::open_read_only(scratch / "cold/syntax.db");
    auto stmt = db.prepare("SELECT COUNT(*) FROM syntax_symbols");
    stmt.step();
    std::printf("declarations: %lld\n", static_cast<long long>(stmt.column_int(0)));
  }

  auto previous = trevik::common::Database::open_read_only(scratch / "cold/syntax.db");
  const Run warm = run_once(repo.root(), scratch / "warm", &previous);
  print("unchanged", warm);

  const double ctags_cpu_start = cpu_seconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  const auto ctags = trevik::common::run_process(
      {"ctags", "-R", "-f", (scratch / "tags").string(), repo.root().string()});
  const double ctags_seconds = seconds_since(start);
  if (ctags.returncode != 0) std::cerr << "ctags failed: " << ctags.stderr_data << "\n";
  std::printf("%-10s %7.3f s  cpu %7.3f s\n", "ctags -R", ctags_seconds,
              cpu_seconds(RUSAGE_CHILDREN) - ctags_cpu_start);

  const double cold_total = cold.capture + cold.build;
  const double warm_total = warm.capture + warm.build;
  std::printf("cold / ctags = %.2f   unchanged / cold = %.3f\n", cold_total / ctags_seconds, warm_total / cold_total);
  return 0;
}
