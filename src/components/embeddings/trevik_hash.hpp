// trevik-hash, the earlier built-in embedding model (still registered, so a
// table it wrote stays searchable until a run re-encodes it with the default
// model): a deterministic lexical embedder. A text is split into identifier sub-tokens (at "_", at camelCase
// and at letter/digit boundaries, ASCII lower-cased); its features are the
// sub-tokens, each multi-part identifier as one word, the bigrams of adjacent
// sub-tokens and the character trigrams of each sub-token (with start and end
// marks). Each feature adds weight × (1 + ln count) with a sign to one of
// DIMENSIONS coordinates chosen by a fixed 64-bit hash of its own, so the
// vector of a text never changes between builds or machines; the result is
// L2-normalised, and a text without features gives the zero vector. It finds
// code by the words of its identifiers: it is not a neural model and knows no
// synonyms.
//
// Threads: the model is immutable; every call may run on any thread.
// embed_texts spreads a long list over several threads.
// Errors: none of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "interfaces/embeddings.hpp"

namespace trevik::embeddings {

inline const std::string TREVIK_HASH_NAME = "trevik-hash";
inline const std::string TREVIK_HASH_REVISION = "1";
inline constexpr std::size_t TREVIK_HASH_DIMENSIONS = 384;
// Sub-tokens encoded per text; a longer text counts as oversized and only its
// first MAX_INPUT_TOKENS sub-tokens shape its vector.
inline constexpr std::size_t MAX_INPUT_TOKENS = 1024;

class TrevikHashModel : public EmbeddingModel {
 public:
  TrevikHashModel(std::string query_prefix, std::string doc_prefix);

  std::pair<std::string, std::string> identity() const override;
  std::pair<std::string, std::string> prefixes() const override;
  std::vector<Vector> embed_texts(const std::vector<std::string>& texts) const override;
  Vector embed_query(std::string_view text) const override;
  std::size_t count_oversized(const std::vector<std::string>& texts) const override;
  std::optional<std::string> prefix_warning() const override;

 private:
  std::string query_prefix_;
  std::string doc_prefix_;
};

// The vector of a text exactly as given (no prefix added), and the number of
// its sub-tokens.
Vector hash_embed(std::string_view text);
std::size_t count_sub_tokens(std::string_view text);

}  // namespace trevik::embeddings
