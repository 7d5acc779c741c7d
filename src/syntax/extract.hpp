// File extraction: one captured source file to a ParsedSyntax.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "syntax/node.hpp"
#include "syntax/parser_pool.hpp"
#include "syntax/records.hpp"

namespace trevik::syntax {

// Hashes, validates (strict UTF-8), parses (through `pool`, unless the caller
// passes the tree it already holds for exactly these bytes) and walks one
// file. Invalid UTF-8 is the "failed" state (the decoder's error as reason),
// and so is a parse given up over its budget (ParseBudgetError's text as
// reason); error nodes are the "partial" state.
// An unknown language or a missing grammar raises (ValueError or
// SyntaxDependencyError), before the bytes are looked at.
ParsedSyntax extract_file(std::string_view file_path, std::string_view source, std::string_view language,
                          ParserPool& pool, std::optional<Tree> tree = std::nullopt);

namespace detail {
// Depth-first pre-order walk over an explicit stack; the declarations in
// emission order.
std::vector<SyntaxSymbol> walk_declarations(std::string_view language, const Node& root,
                                            std::string_view source, std::string_view file_path,
                                            std::string_view file_hash);
}  // namespace detail

}  // namespace trevik::syntax
