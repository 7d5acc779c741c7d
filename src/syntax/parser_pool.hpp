// Per-worker grammar loader and parser cache. Never shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "syntax/grammars.hpp"
#include "syntax/node.hpp"

namespace trevik::syntax {

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
using ParserHandle = std::unique_ptr<TSParser, ParserDeleter>;

// CPU time one parse may take: a floor for any file plus an allowance per
// MiB of source, so that the outcome of a parse does not depend on the
// machine's speed (a large file with deep trees takes seconds where a small
// one takes milliseconds). Real files parse at megabytes a second, so only a
// grammar's error recovery running away on odd bytes reaches the budget.
// Builds under a sanitizer run several times slower and multiply both
// (parse_cpu_budget_factor).
inline constexpr std::chrono::milliseconds PARSE_CPU_BUDGET{5000};
inline constexpr std::chrono::milliseconds PARSE_CPU_BUDGET_PER_MIB{5000};

// 10 in a build of the library under a sanitizer, else 1.
int parse_cpu_budget_factor();

// The budget of one parse of `bytes` bytes: (floor + per_mib * MiB) times
// parse_cpu_budget_factor(), in whole milliseconds.
std::chrono::milliseconds parse_cpu_budget_for(std::size_t bytes,
                                               std::chrono::milliseconds floor = PARSE_CPU_BUDGET,
                                               std::chrono::milliseconds per_mib = PARSE_CPU_BUDGET_PER_MIB);

// Source size from which a parse tree is large: a tree takes about 40 bytes
// per byte of source, so tens of MiB from here on. A smaller source is
// parsed into an arena of its own (tree_arena.hpp), which a large one is
// not: the parse's scratch stays in an arena until the tree goes, and for
// large trees that raised the peak memory of a build. Before a large parse
// the arena blocks kept for reuse hand their pages back.
inline constexpr std::size_t LARGE_TREE_SOURCE_BYTES = 512 * 1024;

// The largest parse table a grammar is given in direct form (one row of
// values per state), which saves the parse a scan of the state's symbols at
// each lookup; held once per grammar in use for the life of the program,
// so it adds to the peak memory of a run. Go's table takes 0.6 MiB, C's
// 1.4 MiB (12 % fewer instructions on C sources); C++'s 9 MiB would add
// too much.
inline constexpr std::size_t DIRECT_TABLE_MAX_BYTES = 4 * 1024 * 1024;

// To be called once the tree of a parse of `source_bytes` bytes was freed.
// For a large tree, hands the free pages of the allocator's heaps back to
// the system: each thread's heap otherwise keeps the size of the largest
// tree it ever held, pinned by whatever was allocated after it, and the
// heaps of all worker threads then add up to far more than the trees alive
// at once. True when it did so; false for a smaller tree and in builds under
// a sanitizer (whose allocator this does not reach). Any thread; takes each
// heap's lock in turn, so it is kept to large trees, which are few.
bool release_tree_memory(std::size_t source_bytes);

// To be called when no parse is to follow soon (a build has read its last
// source): hands back the pages of the arena blocks kept resident for the
// next parses, which would otherwise stay resident while the rest of a run
// raises its peak. A later parse takes pages again. Any thread.
void release_idle_parse_memory();

class ParserPool {
 public:
  // An empty pool; creating it loads nothing. The provider must outlive it.
  // `parse_cpu_budget` is the floor of each parse's budget and
  // `per_mib` its allowance per MiB (parse_cpu_budget_for).
  explicit ParserPool(const GrammarProvider& provider = installed_grammars(),
                      std::chrono::milliseconds parse_cpu_budget = PARSE_CPU_BUDGET,
                      std::chrono::milliseconds per_mib = PARSE_CPU_BUDGET_PER_MIB);
  ParserPool(ParserPool&&) noexcept = default;
  ParserPool& operator=(ParserPool&&) noexcept = default;
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;

  // Parse tree of the whole `source` (offsets are byte offsets into it). The
  // language's parser is built on first use (a source below
  // LARGE_TREE_SOURCE_BYTES is parsed, into an arena, by a parser made
  // from it for that parse alone); a failed build leaves the pool
  // unchanged and raises (ValueError, SyntaxDependencyError, or the
  // provider's error unchanged). A parse that takes more than its budget of
  // the calling thread's CPU time (parse_cpu_budget_for the source's size)
  // is given up: ParseBudgetError.
  Tree parse(std::string_view language, std::string_view source);

  // Whether a parser for the language was built; number of parsers.
  bool has_parser(std::string_view language) const;
  std::size_t size() const { return parsers_.size(); }
  const GrammarProvider& provider() const { return *provider_; }
  std::chrono::milliseconds parse_cpu_budget() const { return parse_cpu_budget_; }
  std::chrono::milliseconds parse_cpu_budget_per_mib() const { return per_mib_; }

 private:
  const GrammarProvider* provider_;
  std::chrono::milliseconds parse_cpu_budget_;
  std::chrono::milliseconds per_mib_;
  std::map<std::string, ParserHandle, std::less<>> parsers_;
};

// The CPU-time budget of one parse on the calling thread, passed as the
// payload of a parse's progress callback `over`, which stops the parse once
// the thread used the budget (the runtime calls it every hundred or so parse
// operations). CPU time, not the clock, so that what a parse gives up does
// not depend on how busy the machine is.
struct ParseBudget {
  std::chrono::nanoseconds cpu_deadline;
  std::chrono::steady_clock::time_point next_cpu_check;
  bool exceeded = false;

  explicit ParseBudget(std::chrono::nanoseconds budget);
  static bool over(TSParseState* state);
};

namespace detail {
// Builds a new parser for the language without touching any pool.
ParserHandle build_parser(std::string_view language, const GrammarProvider& provider);
}  // namespace detail

}  // namespace trevik::syntax
