// The semantic index's costs: vector-store search (top 30 of 100,000,
// 200,000 and 1,000,000 rows of 384 dimensions, warm and first after open, on
// 2 and 8 threads), overwrite of 200,000 rows, trevik-hash chunks per second
// on one thread, and hybrid search end to end at 200,000 rows.
// Run: build with -DTREVIK_BENCH=ON, then build-*/bench/semantic_bench
// [--quick] (100,000 rows only). "first after open" is measured in a fresh
// child process of this program, so the mapping and the row database are
// opened by that one search.
// semantic_bench --stage-cost DIR [ROUNDS] prints, instead, the CPU time of
// the index run's semantic work on the source files under DIR, phase by
// phase (admission checks, chunker, the model's readings and measures,
// learning and encoding), medians of ROUNDS (default 5).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <time.h>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "interfaces/configuration.hpp"
#include "chunker/admission.hpp"
#include "chunker/chunk.hpp"
#include "common/file_io.hpp"
#include "components/embeddings/trevik_hash.hpp"
#include "interfaces/semantic.hpp"
#include "semantic/stage.hpp"
#include "syntax/parser_pool.hpp"
#include "semantic/hybrid_search.hpp"
#include "semantic/store.hpp"
#include "support/temp_repo.hpp"

namespace {

using namespace trevik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DIMS = 384;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

semantic::Vector random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  semantic::Vector v(DIMS);
  double sum = 0;
  for (float& x : v) {
    x = normal(rng);
    sum += static_cast<double>(x) * x;
  }
  const auto inverse = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : v) x *= inverse;
  return v;
}

// A chunk text of about `chars` characters that reads like code.
std::string chunk_text(std::size_t i, std::size_t chars) {
  std::string out = "# file: pkg/mod" + std::to_string(i / 20) + ".py\n\ndef handle_request_" +
                    std::to_string(i) + "(request, config_loader):\n";
  const char* words[] = {"parse", "config", "user",  "session", "token",
                         "cache", "retry",  "value", "result",  "buffer"};
  std::size_t w = i;
  while (out.size() < chars) {
    out += "    " + std::string(words[w % 10]) + "_" + words[(w / 10) % 10] + " = load" +
           words[(w / 3) % 10] + "(request." + words[(w / 7) % 10] + ")\n";
    ++w;
  }
  return out;
}

std::vector<semantic::VectorRow> make_rows(std::size_t count, std::size_t content_chars) {
  std::mt19937_64 rng(42);
  std::vector<semantic::VectorRow> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    semantic::VectorRow& row = rows[i];
    row.chunk_id = std::to_string(i);
    row.content_hash = "h" + std::to_string(i);
    row.file_hash = "f" + std::to_string(i / 20);
    row.file_path = "pkg/mod" + std::to_string(i / 20) + ".py";
    row.start_line = static_cast<std::int64_t>(i % 20) * 40 + 1;
    row.end_line = row.start_line + 39;
    row.symbol_name = "handle_request_" + std::to_string(i);
    row.language = "python";
    row.content = chunk_text(i, content_chars);
    row.vector = random_unit(rng);
    row.model_name = "trevik-hash";
    row.model_revision = "1";
    row.query_prefix = "";
    row.doc_prefix = "";
    row.content_format = 2;
  }
  return rows;
}

// Child mode: one search in a fresh process, its time printed in ms.
int first_search(const char* db_dir, const char* slug, std::size_t threads) {
  std::mt19937_64 rng(7);
  const semantic::Vector query = random_unit(rng);
  const auto start = Clock::now();
  semantic::SemanticStore store(db_dir, {.search_threads = threads});
  const auto rows = store.search(slug, query, 30);
  std::printf("%.2f\n", ms_since(start));
  return rows.size() == 30 ? 0 : 1;
}

void bench_search(const fs::path& self, const fs::path& db_dir, const std::string& slug, std::size_t rows) {
  std::mt19937_64 rng(7);
  for (std::size_t threads : {2, 8}) {
    std::vector<double> firsts;
    for (int i = 0; i < 3; ++i) {
      const auto run =
          common::run_process({self.string(), "--first", db_dir.string(), slug, std::to_string(threads)});
      firsts.push_back(std::stod(run.stdout_data));
    }
    semantic::SemanticStore store(db_dir, {.search_threads = threads});
    std::vector<double> warm;
    for (int i = 0; i < 40; ++i) {
      const semantic::Vector query = random_unit(rng);
      const auto start = Clock::now();
      store.search(slug, query, 30);
      warm.push_back(ms_since(start));
    }
    std::printf(
        "search top-30 %8zu rows, %zu threads: warm p50 %7.2f ms  p95 %7.2f ms   first after open p50 %7.2f "
        "ms\n",
        rows, threads, percentile(warm, 0.5), percentile(warm, 0.95), percentile(firsts, 0.5));
  }
}

void bench_embedder() {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 20000; ++i) texts.push_back(chunk_text(i, 1500));
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  const auto start = Clock::now();
  for (const auto& t : texts) {
    const auto v = embeddings::hash_embed(t);
    if (v.size() != DIMS) std::abort();
  }
  const double seconds = ms_since(start) / 1000;
  std::printf("trevik-hash, one thread: %.0f chunks/s (%.0f bytes each, %.1f MB/s)\n",
              static_cast<double>(texts.size()) / seconds,
              static_cast<double>(bytes) / static_cast<double>(texts.size()),
              static_cast<double>(bytes) / seconds / 1e6);
}

void bench_hybrid(const fs::path& data_root) {
  // The table "big" of 200,000 rows is already in data_root's store.
  std::vector<double> times;
  const char* queries[] = {"how does the config loader parse the session token", "retry cache buffer",
                           "handle_request_1234", "parse user value result"};
  for (int round = 0; round < 10; ++round) {
    for (const char* q : queries) {
      const auto start = Clock::now();
      const auto answer = semantic::semantic_search("big", q, 10, {.root = data_root});
      times.push_back(ms_since(start));
      if (answer.empty()) std::abort();
    }
  }
  std::printf(
      "semantic_search end to end, 200000 rows (vector leg, default threads): p50 %.2f ms  p95 %.2f ms\n",
      percentile(times, 0.5), percentile(times, 0.95));
}

// This thread's CPU time in seconds.
double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// This process's CPU time in seconds.
double process_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The semantic stage's own CPU work on the source files under `dir`, as an
// index run does it, phase by phase, on one thread (the learning on its own
// threads): the chunker on a tree the file was parsed into beforehand (the
// parse is the syntax build's and is not counted), the admission checks of
// the files, the seam's chunk_file
// with the same tree (chunks, the model's reading of each, its measures),
// and the learning and encoding of every chunk. Medians of `rounds`.
void bench_stage_cost(const fs::path& dir, int rounds) {
  struct File {
    std::string rel_path, text, hash, language;
  };
  std::vector<File> files;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    const std::string rel = path.lexically_relative(dir).generic_string();
    const auto language = chunker::language_for(rel);
    if (!language) continue;
    std::string bytes = common::read_file_bytes(path, {.regular_only = true});
    if (chunker::oversized_file_reason(static_cast<std::int64_t>(bytes.size()))) continue;
    if (chunker::skip_reason(rel, bytes, {})) continue;
    files.push_back({rel, std::move(bytes), "", *language});
    files.back().hash = chunker::hash_file(files.back().text);
  }
  semantic::register_semantic_index();
  interfaces::SemanticIndex* index = interfaces::semantic_index();
  std::map<std::string, std::vector<double>> phases;
  std::size_t chunk_count = 0;
  for (int round = 0; round < rounds; ++round) {
    syntax::ParserPool pool;
    double chunker_cpu = 0, seam_cpu = 0;
    double admission_start = thread_cpu();
    std::size_t admitted = 0;
    for (const File& file : files) admitted += chunker::skip_reason(file.rel_path, file.text, {}) ? 0 : 1;
    if (admitted != files.size()) std::abort();
    phases["admission checks"].push_back(thread_cpu() - admission_start);
    std::vector<std::string> contents;
    std::vector<embeddings::TextReadingPtr> readings;
    for (const File& file : files) {
      std::optional<syntax::Tree> tree;
      if (chunker::has_definition_rules(file.language)) {
        try {
          tree.emplace(pool.parse(file.language, file.text));
        } catch (const std::exception&) {
        }
      }
      const syntax::Tree* shared = tree ? &*tree : nullptr;
      double start = thread_cpu();
      const auto direct = chunker::chunk_file(file.rel_path, file.text, file.hash, file.language,
                                              {.tree = shared, .pool = &pool});
      chunker_cpu += thread_cpu() - start;
      start = thread_cpu();
      const auto list = index->chunk_file(file.rel_path, file.text, file.hash, file.language, shared, pool);
      seam_cpu += thread_cpu() - start;
      const auto& ours = dynamic_cast<const semantic::ChunkList&>(*list);
      if (ours.chunks.size() != direct.size()) std::abort();
      for (std::size_t c = 0; c < ours.chunks.size(); ++c) {
        contents.push_back(ours.chunks[c].content);
        readings.push_back(c < ours.readings.size() ? ours.readings[c] : nullptr);
      }
    }
    chunk_count = contents.size();
    const auto model = embeddings::default_model();
    const double cpu = process_cpu();
    const auto wall = Clock::now();
    auto [learnt, vectors] = model->fit_and_embed(contents, std::move(readings));
    phases["learn and encode, CPU"].push_back(process_cpu() - cpu);
    phases["learn and encode, wall"].push_back(ms_since(wall) / 1000);
    if (vectors.size() != contents.size()) std::abort();
    phases["chunker (tree given)"].push_back(chunker_cpu);
    phases["seam chunk_file (chunker, readings, measures)"].push_back(seam_cpu);
    phases["readings and measures"].push_back(seam_cpu - chunker_cpu);
  }
  std::printf("semantic stage cost on %s: %zu files, %zu chunks, medians of %d rounds (s)\n", dir.c_str(),
              files.size(), chunk_count, rounds);
  for (auto& [phase, values] : phases) std::printf("  %-50s %.3f\n", phase.c_str(), percentile(values, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--first") == 0) {
    return first_search(argv[2], argv[3], std::stoul(argv[4]));
  }
  if (argc >= 3 && std::strcmp(argv[1], "--stage-cost") == 0) {
    bench_stage_cost(argv[2], argc >= 4 ? std::atoi(argv[3]) : 5);
    return 0;
  }
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  test_support::TempDir data;
  const fs::path db_dir = configuration::lancedb_dir(data.path());

  bench_embedder();

  {
    const auto rows = make_rows(100000, 200);
    semantic::SemanticStore(db_dir).overwrite("small", rows);
    bench_search(self, db_dir, "small", rows.size());
  }
  if (quick) return 0;
  {
    const auto rows = make_rows(200000, 1200);
    const auto start = Clock::now();
    semantic::SemanticStore(db_dir).overwrite("big", rows);
    std::printf("overwrite of 200000 rows (384 dims, 1.2 KB of text each): %.2f s\n", ms_since(start) / 1000);
    bench_search(self, db_dir, "big", rows.size());
    bench_hybrid(data.path());
  }
  {
    const auto rows = make_rows(1000000, 100);
    const auto start = Clock::now();
    semantic::SemanticStore(db_dir).overwrite("huge", rows);
    std::printf("overwrite of 1000000 rows (384 dims, 100 bytes of text each): %.2f s\n",
                ms_since(start) / 1000);
    bench_search(self, db_dir, "huge", rows.size());
  }
  return 0;
}
