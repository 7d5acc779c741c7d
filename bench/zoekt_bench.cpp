// The zoekt stand-ins on a real source tree committed into a temporary git
// repository: shard build time next to `git archive HEAD | wc -c`, then the
// latency of a literal, a case-insensitive word and a regular expression
// against a running zoekt-webserver, next to rg over the same working tree.
//
//   zoekt_bench [SOURCE_DIR]        (default /usr/share/go-1.19/src)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "support/temp_repo.hpp"
#include "zoekt_fixture.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using trevik::common::run_process;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Query {
  const char* name;
  std::string zoekt;
  std::vector<std::string> rg;  // arguments before the pattern
  std::string pattern;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path source = argc > 1 ? argv[1] : "/usr/share/go-1.19/src";
  trevik::test_support::GitRepo repo;
  auto copy = run_process({"cp", "-a", (source / ".").string(), (repo.root() / "tree").string()});
  if (copy.returncode != 0) {
    std::cerr << "cannot copy " << source << ": " << copy.stderr_data;
    return 1;
  }
  repo.add_all();
  repo.commit("bench");
  auto listed = repo.run_git({"ls-files", "-z"});
  std::printf("source: %s  tracked files: %zu\n", source.c_str(),
              static_cast<std::size_t>(
                  std::count(listed.stdout_data.begin(), listed.stdout_data.end(), '\0')));

  std::size_t archive_bytes = 0;
  double archive = median_seconds(3, [&] {
    archive_bytes = repo.run_git({"archive", "HEAD"}).stdout_data.size();
  });
  std::printf("git archive HEAD | wc -c  %8.3f s  (%zu bytes)\n", archive, archive_bytes);

  trevik::test_support::TempDir index;
  std::string indexed;
  double build = median_seconds(3, [&] {
    auto run = trevik::zoekt_test::run_index(repo.root(), index.path());
    if (run.returncode != 0) std::cerr << run.stderr_data;
    indexed = trevik::common::strip(run.stderr_data.substr(0, run.stderr_data.find('\n')));
  });
  std::uintmax_t shard_bytes = 0;
  for (const auto& item : fs::directory_iterator(index.path())) shard_bytes += item.file_size();
  std::printf("zoekt-git-index           %8.3f s  (%s; shard %ju bytes)\n", build, indexed.c_str(),
              shard_bytes);

  trevik::zoekt_test::Server server(index.path());
  const std::vector<Query> queries = {
      {"literal", "NewDecoder", {"-F"}, "NewDecoder"},
      {"literal (common)", "context.Context", {"-F"}, "context.Context"},
      {"case-insensitive word", "case:no deadline", {"-i"}, "deadline"},
      {"regex", "func\\s\\w+Context\\(", {}, "func\\s\\w+Context\\("},
      {"phrase (everywhere)", "\"return nil\"", {"-F"}, "return nil"},
      {"two words (everywhere)", "return nil", {"-e", "return", "-e"}, "nil"},
  };
  std::printf("\n%-24s %12s %12s %10s %10s\n", "query", "zoekt (ms)", "rg (ms)", "matches",
              "rg lines");
  for (const auto& query : queries) {
    long long matches = 0;
    auto search = [&] {
      // The system's client: a new connection per request.
      auto answer = server.search(query.zoekt);
      matches = answer.body["Result"]["Stats"]["MatchCount"].get<long long>();
    };
    search();  // warm the shard cache
    double zoekt = median_seconds(15, search);
    std::vector<std::string> argv{"rg", "-n", "--no-messages"};
    argv.insert(argv.end(), query.rg.begin(), query.rg.end());
    argv.push_back(query.pattern);
    argv.push_back(repo.root().string());
    std::size_t rg_lines = 0;
    auto grep = [&] {
      auto out = run_process(argv);
      rg_lines = static_cast<std::size_t>(
          std::count(out.stdout_data.begin(), out.stdout_data.end(), '\n'));
    };
    grep();
    double rg = median_seconds(7, grep);
    std::printf("%-24s %12.1f %12.1f %10lld %10zu\n", query.name, zoekt * 1000, rg * 1000, matches,
                rg_lines);
  }
  return 0;
}
