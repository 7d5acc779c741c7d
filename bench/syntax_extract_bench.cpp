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

#include "common/process.hpp"
#include "syntax/syntax.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_CORPUS_BYTES = 8u << 20;  // per language
constexpr std::uintmax_t MAX_FILE_BYTES = 512u << 10;

struct CorpusSpec {
  std::string language;
  std::string ctags_language;
  std::vector<std::string> roots;
};

struct Corpus {
  CorpusSpec spec;
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  std::size_t bytes = 0;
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
  Corpus corpus{spec, {}, {}, 0, {}};
  for (const auto& root : spec.roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (corpus.bytes >= MAX_CORPUS_BYTES) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string path = it->path().string();
      if (trevik::syntax::language_for_path(path) != spec.language) continue;
      if (it->file_size(ec) > MAX_FILE_BYTES) continue;
      std::ifstream in(path, std::ios::binary);
      std::ostringstream buffer;
      buffer << in.rdbuf();
      std::string content = buffer.str();
      if (content.empty()) continue;
      corpus.bytes += content.size();
      corpus.paths.push_back(path);
      corpus.contents.push_back(std::move(content));
    }
  }
  corpus.list_file = fs::temp_directory_path() / ("trevik-bench-" + spec.language + ".list");
  std::ofstream list(corpus.list_file);
  for (const auto& p : corpus.paths) list << p << "\n";
  return corpus;
}

void extract(benchmark::State& state, const Corpus* corpus) {
  trevik::syntax::ParserPool pool;
  std::size_t symbols = 0;
  for (auto _ : state) {
    symbols = 0;
    for (std::size_t i = 0; i < corpus->paths.size(); ++i) {
      auto parsed = trevik::syntax::extract_file(corpus->paths[i], corpus->contents[i],
                                                 corpus->spec.language, pool);
      symbols += parsed.symbols.size();
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->bytes));
  state.counters["files"] = static_cast<double>(corpus->paths.size());
  state.counters["symbols"] = static_cast<double>(symbols);
}

void parse(benchmark::State& state, const Corpus* corpus) {
  trevik::syntax::ParserPool pool;
  for (auto _ : state) {
    for (const auto& content : corpus->contents) {
      auto tree = pool.parse(corpus->spec.language, content);
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->bytes));
}

void ctags(benchmark::State& state, const Corpus* corpus) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = trevik::common::run_process(
        {"ctags", "-f", "-", "--language-force=" + corpus->spec.ctags_language, "-L",
         corpus->list_file.string()});
    const auto end = std::chrono::steady_clock::now();
    if (result.returncode != 0) {
      state.SkipWithError(("ctags failed: " + result.stderr_data).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->bytes));
  state.counters["files"] = static_cast<double>(corpus->paths.size());
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<Corpus> corpora;
  for (const auto& spec : specs()) {
    Corpus corpus = load(spec);
    std::cerr << spec.language << ": " << corpus.paths.size() << " files, " << corpus.bytes
              << " bytes\n";
    if (!corpus.paths.empty()) corpora.push_back(std::move(corpus));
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
