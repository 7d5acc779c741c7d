// Declaration extraction throughput per language on one core, over real
// source trees found on this machine, next to universal-ctags on the same
// files. Run on demand:
//   build/bench/syntax_extract_bench [--benchmark_filter=python]
// Each corpus is read into memory once; the extraction benchmark then runs
// extract_file over every file with one parser pool (one parser per
// language, built on first use). ctags reads the same files from disk (they
// are in the page cache after loading) with --language-force and writes its
// tags to a pipe that the benchmark reads. "parse/" is the tree-sitter parse
// alone, to show what the declaration walk adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "common/process.hpp"
#include "syntax/syntax.hpp"

namespace fs = std::filesystem;

namespace {

struct CorpusSpec {
  std::string language;
  std::string ctags_language;
  std::vector<std::string> roots;
};

struct Corpus {
  CorpusSpec spec;
  trevik::bench::CorpusFiles files;
  fs::path list_file;  // the paths, one a line, for ctags -L
};

std::string node_modules() {
  const char* dir = std::getenv("TREVIK_SOURCE_DIR");
  return std::string(dir ? dir : TREVIK_DEFAULT_SOURCE_DIR) + "/node_modules";
}

std::vector<CorpusSpec> specs() {
  return {
      {"python", "Python", {"/usr/lib/python3.11", "/usr/lib/python3"}},
      {"javascript", "JavaScript", {"/usr/lib/node_modules", node_modules()}},
      {"typescript", "TypeScript", {node_modules(), "/usr/lib/node_modules"}},
      {"c", "C", {"/usr/include"}},
      {"cpp", "C++", {"/usr/include/boost", "/usr/include"}},
      {"php", "PHP", {"/usr/lib/google-cloud-sdk", "/usr/share"}},
      {"bash", "Sh", {"/usr/share", "/usr/lib", "/etc"}},
      {"sql", "SQL", {"/usr/share", "/usr/lib"}},
      {"go", "Go", {"/usr/share", "/usr/lib"}},
      {"java", "Java", {"/usr/share", "/usr/lib"}},
  };
}

Corpus load(const CorpusSpec& spec) {
  Corpus corpus{spec, {}, {}};
  corpus.files = trevik::bench::load_corpus(
      {spec.roots.begin(), spec.roots.end()},
      [&](const std::string& path) { return trevik::syntax::language_for_path(path) == spec.language; });
  corpus.list_file = fs::temp_directory_path() / ("trevik-bench-" + spec.language + ".list");
  std::ofstream list(corpus.list_file);
  for (const auto& p : corpus.files.paths) list << p << "\n";
  return corpus;
}

void extract(benchmark::State& state, const Corpus* corpus) {
  trevik::syntax::ParserPool pool;
  std::size_t symbols = 0;
  for (auto _ : state) {
    symbols = 0;
    for (std::size_t i = 0; i < corpus->files.paths.size(); ++i) {
      auto parsed = trevik::syntax::extract_file(corpus->files.paths[i], corpus->files.contents[i],
                                                 corpus->spec.language, pool);
      symbols += parsed.symbols.size();
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->files.bytes));
  state.counters["files"] = static_cast<double>(corpus->files.paths.size());
  state.counters["symbols"] = static_cast<double>(symbols);
}

void parse(benchmark::State& state, const Corpus* corpus) {
  trevik::syntax::ParserPool pool;
  for (auto _ : state) {
    for (const auto& content : corpus->files.contents) {
      auto tree = pool.parse(corpus->spec.language, content);
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->files.bytes));
}

void ctags(benchmark::State& state, const Corpus* corpus) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        trevik::common::run_process({"ctags", "-f", "-", "--language-force=" + corpus->spec.ctags_language,
                                     "-L", corpus->list_file.string()});
    const auto end = std::chrono::steady_clock::now();
    if (result.returncode != 0) {
      state.SkipWithError(("ctags failed: " + result.stderr_data).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->files.bytes));
  state.counters["files"] = static_cast<double>(corpus->files.paths.size());
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<Corpus> corpora;
  for (const auto& spec : specs()) {
    Corpus corpus = load(spec);
    std::cerr << spec.language << ": " << corpus.files.paths.size() << " files, " << corpus.files.bytes
              << " bytes\n";
    if (!corpus.files.paths.empty()) corpora.push_back(std::move(corpus));
  }
  for (const auto& corpus : corpora) {
    benchmark::RegisterBenchmark(("extract/" + corpus.spec.language).c_str(), extract, &corpus)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("parse/" + corpus.spec.language).c_str(), parse, &corpus)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ctags/" + corpus.spec.language).c_str(), ctags, &corpus)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& corpus : corpora) fs::remove(corpus.list_file);
  return 0;
}
