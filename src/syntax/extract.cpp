/*
 * Turns one file's bytes into a ParsedSyntax that is failed, partial or parsed. The grammar
 * identity and content hash are taken first, since each outcome carries both. Bad UTF-8 or an
 * exhausted parse budget then ends early; otherwise the tree is walked for symbols and handed over
 * with them.
 */
#include "syntax/extract.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "syntax/grammars.hpp"

namespace trevik::syntax {

ParsedSyntax extract_file(std::string_view file_path, std::string_view source, std::string_view language,
                          ParserPool& pool, std::optional<Tree> tree) {
  std::string identity = grammar_identity(language, pool.provider());
  std::string file_hash = common::sha256_hex(source);
  // A file with no tree: no symbols, the reason given.
  auto failed = [&](std::string reason) {
    // Moves the hash and identity out of the enclosing function, so it may run once at most; each
    // caller returns its result at once.
    return ParsedSyntax{std::string(file_path),
                        std::move(file_hash),
                        std::string(language),
                        std::move(identity),
                        std::string(STATE_FAILED),
                        std::move(reason),
                        {},
                        std::nullopt};
  };
  if (!common::is_valid_utf8(source)) {
    std::string reason;
    try {
      common::decode_utf8_strict(source);  // for the decoder's error text
    } catch (const common::UnicodeDecodeError& error) {
      reason = error.what();
    }
    return failed(std::move(reason));
  }
  if (!tree) {
    // Only the budget error becomes a failed record; other exceptions reach the caller.
    try {
      tree = pool.parse(language, source);
    } catch (const ParseBudgetError& error) {
      return failed(error.what());
    }
  }
  const Node root = tree->root_node();
  // The walk reads file_hash and the nodes, so it must come before the return moves the hash and
  // tree away.
  auto symbols = detail::walk_declarations(language, root, source, file_path, file_hash);
  const bool partial = root.has_error();
  return ParsedSyntax{std::string(file_path),
                      std::move(file_hash),
                      std::string(language),
                      std::move(identity),
                      std::string(partial ? STATE_PARTIAL : STATE_PARSED),
                      partial ? std::optional<std::string>(std::string(PARTIAL_REASON)) : std::nullopt,
                      std::move(symbols),
                      std::move(tree)};
}

}  // namespace trevik::syntax
