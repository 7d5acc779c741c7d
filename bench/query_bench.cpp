// Warm latency of the query service's main operations on a published
// snapshot of 100,000 SCIP symbols (1,000 files of 100 classes, each defined
// once and referenced from the next file) plus 102,000 syntax declarations,
// and of name lookups on a snapshot without SCIP data holding 160,000
// syntax declarations (the target is 5 ms or less per lookup, found or not).
// Run: build with -DTREVIK_BENCH=ON, then build-*/bench/query_bench.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "interfaces/configuration.hpp"
#include "large_snapshot.hpp"
#include "query/query.hpp"
#include "query/snapshot_fixture.hpp"
#include "symbols/symbols.hpp"

namespace {

using namespace trevik;
struct Published {
  query::fixture::DataHome home;
  std::unique_ptr<fennick::IndexConnectionCache> cache;
  std::unique_ptr<query::QueryService> service;

  Published() {
    home.publish("large", bench::large_snapshot());
    home.publish("syntax-only", bench::syntax_only_snapshot());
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
  const std::string s = bench::large_symbol(500, 42);
  run_warm(state, [&] { return service().resolve_definition("large", s); });
}

void BM_ResolveDefinitionDottedName(benchmark::State& state) {
  run_warm(state, [&] { return service().resolve_definition("large", "mod0500.Cls42"); });
}

void BM_ResolveDefinitionSyntaxName(benchmark::State& state) {
  run_warm(state, [&] { return service().resolve_definition("large", "plain050_07"); });
}

// A name nothing declares, with and without a qualifier: every second look
// (plain spelling, module qualifiers, outside symbols) runs before the refusal.
void BM_ResolveDefinitionMissingName(benchmark::State& state) {
  const std::string name = state.range(0) == 0 ? "noSuchName" : "mod0500.noSuchName";
  run_warm(state, [&] {
    try {
      return service().resolve_definition("large", name).locations.size();
    } catch (const symbols::SymbolNotFoundError&) {
      return std::size_t{0};
    }
  });
}

void BM_ResolveDefinitionSyntaxId(benchmark::State& state) {
  run_warm(state, [&] { return service().resolve_definition("large", "syntax:plain050_07"); });
}

// The two candidate providers behind a name lookup, on the same connection.
void BM_ScipCandidates(benchmark::State& state) {
  auto conn = service().connection("large");
  run_warm(state, [&] { return query::genuine_scip_candidates(*conn, "mod0500.Cls42"); });
}

void BM_SyntaxCandidates(benchmark::State& state) {
  auto conn = service().connection("large");
  run_warm(state, [&] { return query::syntax_candidates(*conn, "mod0500.Cls42"); });
}

void BM_FindReferences(benchmark::State& state) {
  run_warm(state, [&] { return service().find_references("large", "mod0500.Cls42"); });
}

void BM_DocumentSymbolsScip(benchmark::State& state) {
  run_warm(state, [&] { return service().get_document_symbols("large", bench::large_path(500)); });
}

void BM_DocumentSymbolsSyntax(benchmark::State& state) {
  run_warm(state, [&] { return service().get_document_symbols("large", "plain/f050.py"); });
}

// goToDefinition by name on the syntax-only snapshot: a name declared once,
// a class name declared in every file (ambiguous), a name nowhere declared,
// and the last segment of the dotted package names.
void run_warm_lookup(benchmark::State& state, const std::string& name) {
  auto lookup = [&]() -> std::size_t {
    try {
      return service().resolve_definition("syntax-only", name).locations.size();
    } catch (const symbols::AmbiguousSymbolError& e) {
      return e.total();
    } catch (const symbols::SymbolNotFoundError&) {
      return 0;
    }
  };
  run_warm(state, lookup);
}

void BM_SyntaxOnlyDefinitionUniqueName(benchmark::State& state) {
  run_warm_lookup(state, bench::syntax_only_method(1234, 56));
}
void BM_SyntaxOnlyDefinitionAmbiguousName(benchmark::State& state) { run_warm_lookup(state, "Type07"); }
void BM_SyntaxOnlyDefinitionMissingName(benchmark::State& state) { run_warm_lookup(state, "noSuchName"); }
void BM_SyntaxOnlyDefinitionDottedSegment(benchmark::State& state) { run_warm_lookup(state, "p07"); }
// A name of 20,000 dotted segments, as an agent may send one: its lookups
// by each shorter qualified part must not make the call quadratic.
void BM_SyntaxOnlyDefinitionLongDottedName(benchmark::State& state) {
  std::string name = "p07";
  for (int i = 1; i < 20000; ++i) name += ".p07";
  run_warm_lookup(state, name);
}

BENCHMARK(BM_SyntaxOnlyDefinitionUniqueName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntaxOnlyDefinitionAmbiguousName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntaxOnlyDefinitionMissingName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntaxOnlyDefinitionDottedSegment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntaxOnlyDefinitionLongDottedName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveDefinitionFullSymbol)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveDefinitionDottedName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveDefinitionSyntaxName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveDefinitionMissingName)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveDefinitionSyntaxId)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScipCandidates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntaxCandidates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReferences)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentSymbolsScip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentSymbolsSyntax)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
