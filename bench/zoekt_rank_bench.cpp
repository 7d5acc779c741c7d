// Text ranking of the zoekt stand-in on real code: for identifier-style
// queries whose defining lines were found by reading the code, where the
// first defining line lands among the hits as the system's client gives
// them (search_zoekt, with its limits of 50 files and 200 lines).
//
//   zoekt_rank_bench GO PYTHON JDK ZOD
// Each argument is a folder holding (or the top of a git work tree of) the
// Go standard library source (/usr/share/go-1.19/src), the Python standard
// library (/usr/lib/python3.11), the JDK's java.base sources (unzipped from
// lib/src.zip) and zod's TypeScript sources (node_modules/zod/src); a
// folder that is not a work tree is copied and committed (see Checkout).
// Prints, per query, the rank of the first defining line (1-based, "-" when
// none is shown), the first three hits and the search time; then the share
// of queries with a defining line in the top 3.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "search/zoekt_client.hpp"
#include "support/temp_repo.hpp"
#include "zoekt_fixture.hpp"

namespace fs = std::filesystem;
using trevik::bench::Clock;
using trevik::bench::seconds_since;

namespace {

struct Case {
  const char* query;
  // A defining line: its text (the whole line) matches this.
  const char* definition;
};

struct Corpus {
  const char* name;
  std::vector<Case> cases;
};

const std::vector<Corpus> CORPORA = {
    {"go",
     {{"func Execute", R"(^func (\([^)]*\) )?Execute\()"},
      {"ListenAndServe", R"(^func (\([^)]*\) )?ListenAndServe\()"},
      {"func Sprintf", R"(^func Sprintf\()"},
      {"NewScanner", R"(^func NewScanner\()"},
      {"WithCancel", R"(^func WithCancel\()"}}},
    {"python",
     {{"def urljoin", R"(^\s*def urljoin\()"},
      {"class OrderedDict", R"(^\s*class OrderedDict\b)"},
      {"getLogger", R"(^\s*def getLogger\()"},
      {"namedtuple", R"(^\s*def namedtuple\()"},
      {"ThreadPoolExecutor", R"(^\s*class ThreadPoolExecutor\b)"}}},
    {"jdk",
     {{"class HashMap", R"(\bclass HashMap<)"},
      {"class StringBuilder", R"(\bclass StringBuilder\b)"},
      {"parseInt", R"(^\s*public static int parseInt\()"},
      {"computeIfAbsent", R"(^\s*(public|default)\b.*\bcomputeIfAbsent\()"},
      {"interface Comparator", R"(\binterface Comparator<)"}}},
    {"zod",
     {{"function discriminatedUnion", R"(^export function discriminatedUnion\b)"},
      {"ZodObject", R"(^export (abstract )?(class|interface|const) ZodObject\b)"},
      {"flattenError", R"(^export function flattenError\b)"},
      {"superRefine", R"(^\s*(export function )?superRefine\b\s*[<(])"},
      {"safeParse", R"(^\s*(export (const|function) )?safeParse\b\s*[:<(=])"}}},
};

std::string shorten(std::string text, std::size_t width) {
  text.erase(0, std::min(text.find_first_not_of(" \t"), text.size()));
  if (text.size() > width) text = text.substr(0, width - 3) + "...";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 + static_cast<int>(CORPORA.size())) {
    std::fprintf(stderr, "usage: zoekt_rank_bench GO PYTHON JDK ZOD\n");
    return 2;
  }
  int total = 0, in_top3 = 0, first = 0;
  for (std::size_t c = 0; c < CORPORA.size(); ++c) {
    const Corpus& corpus = CORPORA[c];
    trevik::bench::Checkout checkout(argv[c + 1]);
    trevik::test_support::TempDir index;
    auto built = trevik::zoekt_test::run_index(checkout.root(), index.path());
    if (built.returncode != 0) {
      std::cerr << built.stderr_data;
      return 1;
    }
    std::printf("== %s: %zu tracked files\n", corpus.name, checkout.tracked_files());
    trevik::zoekt_test::Server server(index.path());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    for (const Case& item : corpus.cases) {
      const RE2 definition(item.definition);
      trevik::search::search_zoekt(url, item.query);  // warm the shard cache
      const auto start = Clock::now();
      const auto answer = trevik::search::search_zoekt(url, item.query);
      const double ms = seconds_since(start) * 1000;
      const auto& found = answer.hits;
      std::size_t rank = 0;
      for (std::size_t i = 0; i < found.size() && rank == 0; ++i) {
        if (RE2::PartialMatch(found[i].line_text, definition)) rank = i + 1;
      }
      ++total;
      if (rank >= 1 && rank <= 3) ++in_top3;
      if (rank == 1) ++first;
      std::printf("%-28s rank %3s  %6.1f ms  of %lld files\n", item.query,
                  rank == 0 ? "-" : std::to_string(rank).c_str(), ms,
                  static_cast<long long>(answer.file_count));
      for (std::size_t i = 0; i < std::min<std::size_t>(3, found.size()); ++i) {
        const std::string where = found[i].path + ":" + std::to_string(found[i].line_number);
        std::printf("    %-44s %s\n", shorten(where, 44).c_str(), shorten(found[i].line_text, 70).c_str());
      }
    }
  }
  std::printf("\ndefining line in the top 3: %d of %d (%.0f %%); first hit: %d\n", in_top3, total,
              100.0 * in_top3 / total, first);
  return 0;
}
