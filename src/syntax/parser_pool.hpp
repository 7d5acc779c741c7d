// Per-worker grammar loader and parser cache. Never shared between threads.
#pragma once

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

class ParserPool {
 public:
  // An empty pool; creating it loads nothing. The provider must outlive it.
  explicit ParserPool(const GrammarProvider& provider = installed_grammars());
  ParserPool(ParserPool&&) noexcept = default;
  ParserPool& operator=(ParserPool&&) noexcept = default;
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;

  // Parse tree of the whole `source` (offsets are byte offsets into it). The
  // language's parser is built on first use; a failed build leaves the pool
  // unchanged and raises (ValueError, SyntaxDependencyError, or the
  // provider's error unchanged).
  Tree parse(std::string_view language, std::string_view source);

  // Whether a parser for the language was built; number of parsers.
  bool has_parser(std::string_view language) const;
  std::size_t size() const { return parsers_.size(); }
  const GrammarProvider& provider() const { return *provider_; }

 private:
  const GrammarProvider* provider_;
  std::map<std::string, ParserHandle, std::less<>> parsers_;
};

namespace detail {
// Builds a new parser for the language without touching any pool.
ParserHandle build_parser(std::string_view language, const GrammarProvider& provider);
}  // namespace detail

}  // namespace trevik::syntax
