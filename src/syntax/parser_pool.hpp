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

// CPU time one parse may take. Real files parse at megabytes a second, so
// only a grammar's error recovery running away on odd bytes reaches it.
inline constexpr std::chrono::milliseconds PARSE_CPU_BUDGET{5000};

class ParserPool {
 public:
  // An empty pool; creating it loads nothing. The provider must outlive it.
  explicit ParserPool(const GrammarProvider& provider = installed_grammars(),
                      std::chrono::milliseconds parse_cpu_budget = PARSE_CPU_BUDGET);
  ParserPool(ParserPool&&) noexcept = default;
  ParserPool& operator=(ParserPool&&) noexcept = default;
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;

  // Parse tree of the whole `source` (offsets are byte offsets into it). The
  // language's parser is built on first use; a failed build leaves the pool
  // unchanged and raises (ValueError, SyntaxDependencyError, or the
  // provider's error unchanged). A parse that takes more than the pool's
  // budget of the calling thread's CPU time is given up: ParseBudgetError.
  Tree parse(std::string_view language, std::string_view source);

  // Whether a parser for the language was built; number of parsers.
  bool has_parser(std::string_view language) const;
  std::size_t size() const { return parsers_.size(); }
  const GrammarProvider& provider() const { return *provider_; }
  std::chrono::milliseconds parse_cpu_budget() const { return parse_cpu_budget_; }

 private:
  const GrammarProvider* provider_;
  std::chrono::milliseconds parse_cpu_budget_;
  std::map<std::string, ParserHandle, std::less<>> parsers_;
};

namespace detail {
// Builds a new parser for the language without touching any pool.
ParserHandle build_parser(std::string_view language, const GrammarProvider& provider);
}  // namespace detail

}  // namespace trevik::syntax
