// Semantic chunker throughput on one core, over real source trees on this
// machine, and the source walk with admission over a large repository.
// Run on demand:
//   build/bench/chunker_bench [--benchmark_filter=python]
//
// Per language (each corpus up to 8 MB, read into memory once):
//   parse/<lang>       the tree-sitter parse alone (as syntax_extract_bench)
//   chunk_tree/<lang>  chunk_file on trees parsed beforehand (the pipeline's
//                      shared parse): the chunking cost on its own
//   chunk_own/<lang>   chunk_file with a pool, parsing each file itself
// Go and Ruby have no definition rules: their chunk figures are the
// window-only path.
// chunk_tree also reports, over the files admission lets in (no banner, no
// over-long line), the share of their non-blank lines ("\n"-separated) that
// lie inside some chunk: "coverage", with "admitted" files and the
// "uncovered" lines.
//
// Walk (a git repository made once in a temporary folder: 20,000 source
// files in 1,000 folders, a .gitignore that ignores one in ten, and a
// node_modules of 100,000 files):
//   walk/iter_source_files   the walk, git's ignore filter included
//   walk/admission           size, read, digest, decode and skip rules over
//                            every listed file
//   walk/unpruned_listing    a plain recursive listing of the whole tree, for
//                            what pruning node_modules saves
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "chunker/chunker.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/temp_repo.hpp"
#include "syntax/syntax.hpp"

namespace fs = std::filesystem;
using namespace trevik;

namespace {

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct Corpus {
  std::string language;
  bench::CorpusFiles files;  // each file's path relative to its root
};

Corpus load(const std::string& language, const std::vector<fs::path>& roots) {
  return {language,
          bench::load_corpus(roots,
                             [&](const std::string& path) { return chunker::language_for(path) == language; },
                             {.utf8_only = true})};
}

// The JDK's java.base sources, unpacked once.
fs::path unpack_jdk(const fs::path& into) {
  common::run_process(
      {"unzip", "-q", "-o", "/usr/lib/jvm/openjdk-17/lib/src.zip", "java.base/java/*", "-d", into.string()});
  return into / "java.base";
}

std::string node_modules() {
  const char* dir = std::getenv("TREVIK_SOURCE_DIR");
  return std::string(dir ? dir : TREVIK_DEFAULT_SOURCE_DIR) + "/node_modules";
}

void parse(benchmark::State& state, const Corpus* corpus) {
  syntax::ParserPool pool;
  for (auto _ : state) {
    for (const std::string& content : corpus->files.contents) {
      benchmark::DoNotOptimize(pool.parse(corpus->language, content));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->files.bytes));
}

// Non-blank lines of admitted files, and those inside some chunk.
struct Coverage {
  std::size_t admitted = 0;
  std::size_t lines = 0;
  std::size_t covered = 0;
};

void count_coverage(Coverage& coverage, const std::string& rel_path, const std::string& text,
                    const std::vector<chunker::Chunk>& chunks) {
  if (chunker::skip_reason(rel_path, text)) return;
  ++coverage.admitted;
  std::vector<std::string_view> rows;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t feed = std::min(text.find('\n', pos), text.size());
    rows.push_back(std::string_view(text).substr(pos, feed - pos));
    pos = feed + 1;
  }
  std::vector<bool> inside(rows.size() + 1, false);
  for (const chunker::Chunk& c : chunks) {
    for (std::int64_t line = std::max<std::int64_t>(c.start_line, 1);
         line <= std::min<std::int64_t>(c.end_line, static_cast<std::int64_t>(rows.size())); ++line) {
      inside[static_cast<std::size_t>(line)] = true;
    }
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    ++coverage.lines;
    coverage.covered += inside[k + 1];
  }
}

void chunk_tree(benchmark::State& state, const Corpus* corpus) {
  syntax::ParserPool pool;
  std::vector<std::optional<syntax::Tree>> trees;
  for (const std::string& content : corpus->files.contents) {
    if (chunker::has_definition_rules(corpus->language)) {
      trees.emplace_back(pool.parse(corpus->language, content));
    } else {
      trees.emplace_back();
    }
  }
  std::size_t chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    for (std::size_t i = 0; i < corpus->files.contents.size(); ++i) {
      const syntax::Tree* tree = trees[i] ? &*trees[i] : nullptr;
      const auto result = chunker::chunk_file(corpus->files.relative_paths[i], corpus->files.contents[i],
                                              "hash", corpus->language, {.tree = tree, .pool = &pool});
      chunks += result.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->files.bytes));
  state.counters["files"] = static_cast<double>(corpus->files.relative_paths.size());
  state.counters["chunks"] = static_cast<double>(chunks);
  Coverage coverage;
  for (std::size_t i = 0; i < corpus->files.contents.size(); ++i) {
    const syntax::Tree* tree = trees[i] ? &*trees[i] : nullptr;
    count_coverage(coverage, corpus->files.relative_paths[i], corpus->files.contents[i],
                   chunker::chunk_file(corpus->files.relative_paths[i], corpus->files.contents[i], "hash",
                                       corpus->language, {.tree = tree, .pool = &pool}));
  }
  state.counters["admitted"] = static_cast<double>(coverage.admitted);
  state.counters["uncovered"] = static_cast<double>(coverage.lines - coverage.covered);
  state.counters["coverage"] =
      coverage.lines == 0 ? 1.0 : static_cast<double>(coverage.covered) / static_cast<double>(coverage.lines);
}

void chunk_own(benchmark::State& state, const Corpus* corpus) {
  syntax::ParserPool pool;
  for (auto _ : state) {
    for (std::size_t i = 0; i < corpus->files.contents.size(); ++i) {
      benchmark::DoNotOptimize(chunker::chunk_file(corpus->files.relative_paths[i], corpus->files.contents[i],
                                                   "hash", corpus->language, {.pool = &pool}));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->files.bytes));
}

fs::path make_walk_repo(const fs::path& root);

// The walk's repository: 20,000 candidate files, a tenth of them ignored.
// Made on first use, so benchmarks filtered to a language skip it.
const fs::path& walk_repo() {
  static const test_support::TempDir scratch("trevik-chunker-walk-");
  static const fs::path repo = make_walk_repo(scratch / "repo");
  return repo;
}

fs::path make_walk_repo(const fs::path& root) {
  test_support::GitRepo repo(root);
  std::ofstream(root / ".gitignore") << "*_gen.py\n";
  const std::string body = "def f(x):\n    return x + 1\n";
  for (int d = 0; d < 1000; ++d) {
    const fs::path dir = root / "pkg" / ("mod" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 20; ++f) {
      const std::string name =
          f % 10 == 0 ? "file" + std::to_string(f) + "_gen.py" : "file" + std::to_string(f) + ".py";
      std::ofstream(dir / name) << body;
    }
  }
  for (int d = 0; d < 1000; ++d) {
    const fs::path dir = root / "node_modules" / ("dep" + std::to_string(d)) / "lib";
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir / ("index" + std::to_string(f) + ".ts")) << "x\n";
  }
  return root;
}

void walk(benchmark::State& state) {
  const fs::path& repo = walk_repo();
  std::size_t listed = 0;
  for (auto _ : state) listed = chunker::iter_source_files(repo).size();
  state.counters["listed"] = static_cast<double>(listed);
}

void admission(benchmark::State& state) {
  const std::vector<chunker::SourceFile> files = chunker::iter_source_files(walk_repo());
  std::size_t admitted = 0;
  for (auto _ : state) {
    admitted = 0;
    for (const chunker::SourceFile& f : files) {
      std::error_code ec;
      const auto size = fs::file_size(f.file_path, ec);
      if (ec || chunker::oversized_file_reason(static_cast<std::int64_t>(size))) continue;
      const std::string bytes = read(f.file_path);
      benchmark::DoNotOptimize(chunker::hash_file(bytes));
      const std::string text = common::decode_utf8_replace(bytes);
      if (chunker::skip_reason(f.rel_path, text)) continue;
      admitted += chunker::language_for(f.rel_path).has_value();
    }
  }
  state.counters["admitted"] = static_cast<double>(admitted);
}

void unpruned_listing(benchmark::State& state) {
  const fs::path& repo = walk_repo();
  std::size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
      ++entries;
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
}

}  // namespace

int main(int argc, char** argv) {
  const test_support::TempDir scratch("trevik-chunker-bench-");
  static std::vector<Corpus> corpora;
  const std::vector<std::pair<std::string, std::vector<fs::path>>> specs = {
      {"python", {"/usr/lib/python3.11"}}, {"java", {unpack_jdk(scratch / "jdk")}},
      {"typescript", {node_modules()}},    {"go", {"/usr/share/go-1.19/src"}},
      {"ruby", {"/usr/lib/ruby/3.1.0"}},
  };
  for (const auto& [language, roots] : specs) {
    Corpus corpus = load(language, roots);
    std::cerr << language << ": " << corpus.files.paths.size() << " files, " << corpus.files.bytes
              << " bytes\n";
    if (!corpus.files.paths.empty()) corpora.push_back(std::move(corpus));
  }
  for (const Corpus& corpus : corpora) {
    benchmark::RegisterBenchmark(("parse/" + corpus.language).c_str(), parse, &corpus)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("chunk_tree/" + corpus.language).c_str(), chunk_tree, &corpus)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("chunk_own/" + corpus.language).c_str(), chunk_own, &corpus)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("walk/iter_source_files", walk)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("walk/admission", admission)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("walk/unpruned_listing", unpruned_listing)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
