// Warm latency of the query service's main operations on a published
// snapshot of 100,000 SCIP symbols (1,000 files of 100 classes, each defined
// once and referenced from the next file) plus 102,000 syntax declarations.
// Run: build with -DTREVIK_BENCH=ON, then build-*/bench/query_bench.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "components/configuration/configuration.hpp"
#include "query/candidates.hpp"
#include "query/query.hpp"
#include "query/snapshot_fixture.hpp"

namespace {

using namespace trevik;
using query::fixture::Declaration;
using query::fixture::FileRow;
using query::fixture::scip_symbol;
using query::fixture::SnapshotSpec;

constexpr int FILES = 1000;
constexpr int CLASSES = 100;
constexpr int PLAIN_FILES = 100;
constexpr int PLAIN_DECLARATIONS = 20;

std::string number(int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

std::string module(int file) { return "mod" + number(file, 4); }
std::string path(int file) { return "pkg/" + module(file) + ".py"; }
std::string cls(int c) { return "Cls" + number(c, 2); }
std::string symbol(int file, int c) { return scip_symbol("`" + module(file) + "`/" + cls(c) + "#"); }

SnapshotSpec large_snapshot() {
  SnapshotSpec spec;
  test_support::ConverterIndex index;
  for (int f = 0; f < FILES; ++f) {
    test_support::DocumentSpec doc{.relative_path = path(f)};
    spec.files.push_back(FileRow{.file_path = path(f)});
    for (int c = 0; c < CLASSES; ++c) {
      const int line = c * 3;
      doc.occurrences.push_back({.range = {line, 6, 11},
                                 .symbol = symbol(f, c),
                                 .symbol_roles = 1,
                                 .enclosing_range = {line, 0, line + 2, 0}});
      doc.occurrences.push_back(
          {.range = {line + 1, 8, 13}, .symbol = symbol((f + 1) % FILES, c), .symbol_roles = 8});
      spec.declarations.push_back(Declaration{.symbol = "syntax:" + module(f) + "." + cls(c),
                                              .file_path = path(f),
                                              .name = cls(c),
                                              .qualified_name = module(f) + "." + cls(c),
                                              .kind = "TYPE",
                                              .declaration = {line, 0, line + 2, 0},
                                              .selection = {line, 6, line, 11}});
    }
    index.documents.push_back(std::move(doc));
  }
  for (int f = 0; f < PLAIN_FILES; ++f) {
    const std::string file = "plain/f" + number(f, 3) + ".py";
    spec.files.push_back(FileRow{.file_path = file});
    for (int d = 0; d < PLAIN_DECLARATIONS; ++d) {
      const std::string name = "plain" + number(f, 3) + "_" + number(d, 2);
      spec.declarations.push_back(Declaration{.symbol = "syntax:" + name,
                                              .file_path = file,
                                              .name = name,
                                              .qualified_name = "f" + number(f, 3) + "." + name,
                                              .kind = "METHOD",
                                              .declaration = {d * 2, 0, d * 2 + 1, 0},
                                              .selection = {d * 2, 4, d * 2, 4 + 9}});
    }
  }
  spec.scip = std::move(index);
  return spec;
}

struct Published {
  query::fixture::DataHome home;
  std::unique_ptr<fennick::IndexConnectionCache> cache;
  std::unique_ptr<query::QueryService> service;

  Published() {
    home.publish("large", large_snapshot());
    cache = configuration::new_connection_cache();
    service = std::make_unique<query::QueryService>(*cache);
  }
};

Published& published() {
  static Published instance;
  return instance;
}

query::QueryService& service() { return *published().service; }

template <class Fn>
void run_warm(benchmark::State& state, Fn&& fn) {
  fn();  // warm: connection, name map and page cache
  for (auto _ : state) benchmark::DoNotOptimize(fn());
}

void BM_ResolveDefinitionFullSymbol(benchmark::State& state) {
  const std::string s = symbol(500, 42);
  run_warm(state, [&] { return service().resolve_definition("large", s); });
}

void BM_ResolveDefinitionDottedName(benchmark::State& state) {
  run_warm(state, [&] { return service().resolve_definition("large", "mod0500.Cls42"); });
}

void BM_ResolveDefinitionSyntaxName(benchmark::State& state) {
  run_warm(state, [&] { return service().resolve_definition("large", "plain050_07"); });
}

void BM_ResolveDefinitionSyntaxId(benchmark::State& state) {
  run_warm(state, [&] { return service().resolve_definition("large", "syntax:plain050_07"); });
}

// The two candidate providers behind a name lookup, on the same connection.
void BM_ScipCandidates(benchmark::State& state) {
  auto conn = service().connection("large");
  run_warm(state, [&] { return query::detail::genuine_scip_candidates(*conn, "mod0500.Cls42"); });
}

void BM_SyntaxCandidates(benchmark::State& state) {
  auto conn = service().connection("large");
  run_warm(state, [&] { return query::detail::syntax_candidates(*conn, "mod0500.Cls42"); });
}

void BM_FindReferences(benchmark::State& state) {
  run_warm(state, [&] { return service().find_references("large", "mod0500.Cls42"); });
}

void BM_DocumentSymbolsScip(benchmark::State& state) {
  run_warm(state, [&] { return service().get_document_symbols("large", path(500)); });
}

void BM_DocumentSymbolsSyntax(benchmark::State& state) {
  run_warm(state, [&] { return service().get_document_symbols("large", "plain/f050.py"); });
}

BENCHMARK(BM_ResolveDefinitionFullSymbol)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveDefinitionDottedName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveDefinitionSyntaxName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveDefinitionSyntaxId)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScipCandidates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntaxCandidates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReferences)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentSymbolsScip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentSymbolsSyntax)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
