// The search back-ends under load:
//  - zoekt: a real source tree committed into a temporary repository, indexed
//    with zoekt-git-index and served by zoekt-webserver through
//    ZoektLifecycle (cold start to healthy); then search_zoekt round trips
//    (p50/p99) with a client per call and with one shared client, and the
//    warm ensure_running;
//  - symbol search on the SCIP part of the benchmarks' large snapshot
//    (100,000 symbols: 1,000 files of 100 classes): the lower-cased map build, a
//    warm three-word query, and a dotted query whose bucket misses, so that
//    every bucket is scanned.
//
//   search_bench [SOURCE_DIR]        (default /usr/share/go-1.19/src)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "large_snapshot.hpp"
#include "quessa/quessa.hpp"
#include "search/search.hpp"
#include "support/converter_db.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/temp_repo.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace trevik;

namespace {

// Wall-clock milliseconds per call, taken by measure() and printed by report(); the untimed
// warm-up call is not part of them.
struct Figures {
  double p50_ms;
  double p99_ms;
};

// Calls `run` once untimed, then times `runs` calls one by one and sorts the samples. `runs` must
// be at least 1, because the percentile lookup needs a sample to clamp to. An exception from `run`
// ends the measurement without figures.
Figures measure(int runs, const std::function<void()>& run) {
  run();  // warm
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // Takes the sample at index floor(q * n), clamped to the last one, without interpolation. With
  // 200 runs p99 is index 198, the second slowest; with 20 runs it is index 19, so p99 is simply
  // the slowest call.
  auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
  };
  return {at(0.50), at(0.99)};
}

void report(const std::string& name, int runs, const Figures& f) {
  std::printf("%-58s %6d runs  p50 %9.3f ms  p99 %9.3f ms\n", name.c_str(), runs, f.p50_ms, f.p99_ms);
  // Flushed per line so that finished figures show up during a long run even when stdout is a pipe
  // or a file.
  std::fflush(stdout);
}

// Returns the exit status for main: 1 when the copy or the indexer fails, 0 otherwise. Each step
// feeds the next: the committed tree gives the index, the index the server, and the server's URL
// every later request.
int zoekt_figures(const fs::path& source, const fs::path& scratch) {
  test_support::GitRepo repo(scratch / "tree");
  // The trailing "/." copies the contents of `source`, hidden entries included, straight into src/
  // instead of adding a folder level.
  auto copy = common::run_process({"cp", "-a", (source / ".").string(), (repo.root() / "src").string()});
  if (copy.returncode != 0) {
    std::cerr << "cannot copy " << source << ": " << copy.stderr_data;
    return 1;
  }
  // The indexer reads committed content, not the working tree, so the copied files must be
  // committed before it runs.
  repo.add_all();
  repo.commit("bench");
  auto start = Clock::now();
  auto index = common::run_process({(test_support::bin_dir() / "zoekt-git-index").string(), "-index",
                                    (scratch / "index").string(), repo.root().string()},
                                   {.env = test_support::isolated_git_env()});
  if (index.returncode != 0) {
    std::cerr << "zoekt-git-index failed: " << index.stderr_data;
    return 1;
  }
  std::printf("zoekt-git-index of %s: %.2f s\n", source.c_str(),
              std::chrono::duration<double>(Clock::now() - start).count());

  search::ZoektLifecycle lifecycle(scratch / "index", scratch / "data",
                                   {.port = test_support::unused_port(),
                                    .binary = {(test_support::bin_dir() / "zoekt-webserver").string()}});
  start = Clock::now();
  // Only this first call pays for the server start, so it is timed by hand; measure() would spend
  // it on its untimed warm-up.
  const std::string url = lifecycle.ensure_running();
  std::printf("ensure_running, cold start to healthy: %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());

  report("ensure_running, warm (own server)", 1000, measure(1000, [&] { lifecycle.ensure_running(); }));
  search::ZoektLifecycle sibling(scratch / "index", scratch / "data",
                                 {.port = std::stoll(url.substr(url.rfind(':') + 1))});
  report("ensure_running, warm (found through the pid file)", 1000,
         measure(1000, [&] { sibling.ensure_running(); }));

  struct Query {
    const char* label;
    const char* text;
  };
  // The texts suit a Go source tree; another SOURCE_DIR may give few hits or none. After C++
  // unescaping the regex matches method headers such as "func (b *Reader) Read".
  const Query queries[] = {
      {"rare literal", "ParseDuration"},
      {"common literal (200 lines decoded)", "errors.New"},
      {"regex", "func \\(\\w+ \\*Reader\\) Read"},
  };
  // Owned here and lent to the calls as a raw pointer, so it must outlive every measurement that
  // passes it.
  std::unique_ptr<search::HttpClient> shared = search::make_http_client();
  // The client's own cost: a request that asks the server for almost no work.
  report("zoekt_repo_documents, client per call", 500,
         measure(500, [&] { search::zoekt_repo_documents(url, "tree"); }));
  report("zoekt_repo_documents, shared client", 500,
         measure(500, [&] { search::zoekt_repo_documents(url, "tree", {.client = shared.get()}); }));
  for (const Query& q : queries) {
    // An unmeasured search supplies the counts, so that the timings below can be read against the
    // size of the result.
    const auto result = search::search_zoekt(url, q.text);
    std::printf("query %-40s %zu hits, %lld matches, %lld files\n", q.text, result.hits.size(),
                static_cast<long long>(result.total_matches), static_cast<long long>(result.file_count));
    report(std::string("search_zoekt ") + q.label + ", client per call", 200,
           measure(200, [&] { search::search_zoekt(url, q.text); }));
    report(std::string("search_zoekt ") + q.label + ", shared client", 200,
           measure(200, [&] { search::search_zoekt(url, q.text, {.client = shared.get()}); }));
  }
  return 0;
}

// The order of the steps matters: the first search on the fresh connection fills the name map that
// the later measurements count on finding cached.
void symbol_figures(const fs::path& scratch) {
  const fs::path db = scratch / "large.db";
  auto start = Clock::now();
  // large_snapshot() is called inside the timed span, so the printed seconds cover generating the
  // data as well as writing it.
  test_support::write_converter_db(db, *bench::large_snapshot().scip);
  std::printf("snapshot of 100,000 symbols written in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  // Opened only once the file is complete: `immutable` promises that nothing changes the database
  // while the connection is in use.
  common::Database conn = common::Database::open_read_only(db, /*immutable=*/true);

  start = Clock::now();
  // Timed by hand because the cost of building the maps arises once per connection, and the
  // warm-up in measure() would hide it.
  quessa::search_symbols(conn, "cls42");
  std::printf("first search (name map and lower-cased map built): %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  report("lower-cased map build (name map cached)", 20, measure(20, [&] { quessa::build_lower_map(conn); }));

  const char* three_words = "where is Cls42 in mod0500 defined";
  std::printf("three-word query %s: %zu hits\n", three_words,
              quessa::search_symbols(conn, three_words).size());
  report("search_symbols, warm three-word query", 1000,
         measure(1000, [&] { quessa::search_symbols(conn, three_words); }));
  // One digit short of `dotted_hit` below, so the two reports set the full scan against a direct
  // bucket hit for nearly the same text.
  const char* dotted = "mod0500.cls4";
  std::printf("dotted query %s: %zu hits (bucket misses: every bucket scanned)\n", dotted,
              quessa::search_symbols(conn, dotted).size());
  report("search_symbols, dotted query scanning every bucket", 200,
         measure(200, [&] { quessa::search_symbols(conn, dotted); }));
  const char* dotted_hit = "mod0500.cls42";
  std::printf("dotted query %s: %zu hits\n", dotted_hit, quessa::search_symbols(conn, dotted_hit).size());
  report("search_symbols, dotted query found in its bucket", 1000,
         measure(1000, [&] { quessa::search_symbols(conn, dotted_hit); }));
}

}  // namespace

// The symbol figures come first and need neither the source tree nor the zoekt programs, so they
// are printed even when the zoekt part then fails. `scratch` outlives both calls, and the
// lifecycle objects are gone before its folder is.
int main(int argc, char** argv) {
  const fs::path source = argc > 1 ? argv[1] : "/usr/share/go-1.19/src";
  test_support::TempDir scratch("trevik-search-bench-");
  symbol_figures(scratch.path());
  return zoekt_figures(source, scratch.path());
}
