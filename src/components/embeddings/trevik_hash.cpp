/*
 * Embeds a text by feature hashing. hash_embed splits it into sub-tokens, add_features hashes
 * these into a FeatureTable, and drain folds the table into a double accumulator, which is then
 * scaled to unit length. The token list and the table are kept per thread, so drain must leave the
 * table empty or one text's features would leak into the next. The model's methods put the
 * document or query prefix in front of a text first; counting does the same, so it measures what
 * is really encoded.
 */
#include "components/embeddings/trevik_hash.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/parallel.hpp"
#include "common/text.hpp"
#include "components/embeddings/sub_tokens_internal.hpp"

namespace trevik::embeddings {
namespace {

using detail::FeatureHash;
using detail::split_sub_tokens;
using detail::SubToken;

// Feature kinds: each hashes with its own leading byte and has its own weight.
constexpr unsigned char KIND_SUB_TOKEN = 'u';
constexpr unsigned char KIND_WORD = 'w';
constexpr unsigned char KIND_BIGRAM = 'b';
constexpr unsigned char KIND_TRIGRAM = 't';
constexpr float WEIGHT_SUB_TOKEN = 1.0f;
constexpr float WEIGHT_WORD = 1.0f;
constexpr float WEIGHT_BIGRAM = 0.5f;
constexpr float WEIGHT_TRIGRAM = 0.25f;

// A long list is spread over threads, each taking at least this many texts.
constexpr std::size_t TEXTS_PER_THREAD = 256;

// Feature counts of one text: an open-addressing table keyed by feature hash,
// reused by the thread for its next text.
class FeatureTable {
 public:
  // Grows before the table would be more than half full, so a free slot is there to end the probe:
  // 1024 slots hold 512 keys, and the next call gives (512 + 1) * 2 = 1026 and doubles them. The
  // first call on an empty table allocates here too. `key` must not be 0, which
  // FeatureHash::finish ensures.
  void add(std::uint64_t key, float weight) {
    if ((used_.size() + 1) * 2 > slots_.size()) grow();
    // Works as a modulus because the slot count is a power of two: 1024, then doubled.
    std::size_t mask = slots_.size() - 1;
    std::size_t at = key & mask;
    while (slots_[at].key != 0 && slots_[at].key != key) at = (at + 1) & mask;
    Slot& slot = slots_[at];
    if (slot.key == 0) {
      slot = {key, weight, 0};
      used_.push_back(static_cast<std::uint32_t>(at));
    }
    ++slot.count;
  }

  // Adds every feature to `acc` and empties the table.
  void drain(double* acc, std::size_t dims) {
    // Slots are visited in the order their keys were first added, which grow() preserves.
    // Floating-point sums depend on order, so the capacity left by an earlier text can't alter
    // this one's result.
    for (std::uint32_t at : used_) {
      Slot& slot = slots_[at];
      // Repeats are damped: a bigram seen 3 times adds 0.5 * (1 + ln 3), about 1.05, not 1.5.
      const double value = slot.weight * (1.0 + std::log(static_cast<double>(slot.count)));
      // The high half of the key picks the coordinate and the lowest bit the sign, so the two are
      // independent; with signs, features that share a coordinate don't simply pile up.
      const std::size_t dim = (slot.key >> 32) % dims;
      acc[dim] += (slot.key & 1) != 0 ? -value : value;
      // Key 0 frees the slot. Clearing just the used slots keeps the cost tied to the text's
      // features, not to the table's capacity.
      slot = {};
    }
    used_.clear();
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    float weight = 0;
    std::uint32_t count = 0;
  };

  // Positions depend on the mask, so each key is placed anew and `used_` is rebuilt with the new
  // indices.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    std::vector<std::uint32_t> old_used = std::move(used_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    used_.clear();
    used_.reserve(slots_.size() / 2);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t from : old_used) {
      std::size_t at = old[from].key & mask;
      while (slots_[at].key != 0) at = (at + 1) & mask;
      slots_[at] = old[from];
      used_.push_back(static_cast<std::uint32_t>(at));
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> used_;
};

void add_features(const std::vector<SubToken>& tokens, FeatureTable& table) {
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const SubToken& token = tokens[t];
    FeatureHash unigram(KIND_SUB_TOKEN);
    unigram.lowered(token.text);
    table.add(unigram.finish(), WEIGHT_SUB_TOKEN);

    if (t + 1 < tokens.size()) {
      FeatureHash bigram(KIND_BIGRAM);
      bigram.lowered(token.text);
      // Keeps the pairs "ab", "c" and "a", "bc" from hashing alike. Pairs also cross from one
      // identifier to the next.
      bigram.byte(' ');
      bigram.lowered(tokens[t + 1].text);
      table.add(bigram.finish(), WEIGHT_BIGRAM);
    }

    // The identifier as one word, once, at its first sub-token.
    const bool first = t == 0 || tokens[t - 1].identifier != token.identifier;
    // An identifier of one sub-token is skipped, since its word would only repeat the sub-token.
    // Parts "parse", "Http", "Url" give the word "parsehttpurl".
    if (first && t + 1 < tokens.size() && tokens[t + 1].identifier == token.identifier) {
      FeatureHash word(KIND_WORD);
      for (std::size_t u = t; u < tokens.size() && tokens[u].identifier == token.identifier; ++u) {
        word.lowered(tokens[u].text);
      }
      table.add(word.finish(), WEIGHT_WORD);
    }

    const std::string_view s = token.text;
    // A token of n bytes gives n trigrams: "get" gives "^ge", "get" and "et$". These are bytes, so
    // a multi-byte character may be cut.
    if (s.size() >= 2) {
      // Trigrams of "^" + s + "$".
      for (std::size_t k = 0; k < s.size(); ++k) {
        const char a = k == 0 ? '^' : s[k - 1];
        const char b = s[k];
        const char c = k + 1 < s.size() ? s[k + 1] : '$';
        FeatureHash trigram(KIND_TRIGRAM);
        const char bytes[3] = {a, b, c};
        trigram.lowered(std::string_view(bytes, 3));
        table.add(trigram.finish(), WEIGHT_TRIGRAM);
      }
    }
  }
}

std::string with_prefix(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(prefix.size() + text.size());
  out.append(prefix);
  out.append(text);
  return out;
}

}  // namespace

Vector hash_embed(std::string_view text) {
  // Holds views into `text`, so its entries are valid only during this call.
  thread_local std::vector<SubToken> tokens;
  thread_local FeatureTable table;
  tokens.clear();
  split_sub_tokens(text, MAX_INPUT_TOKENS, &tokens);
  add_features(tokens, table);
  double acc[TREVIK_HASH_DIMENSIONS] = {};
  table.drain(acc, TREVIK_HASH_DIMENSIONS);
  double norm = 0;
  for (double v : acc) norm += v * v;
  norm = std::sqrt(norm);
  Vector out(TREVIK_HASH_DIMENSIONS, 0.0f);
  // Without features the norm is 0, and dividing by it would fill the vector with NaN.
  if (norm > 0) {
    for (std::size_t i = 0; i < TREVIK_HASH_DIMENSIONS; ++i) out[i] = static_cast<float>(acc[i] / norm);
  }
  return out;
}

std::size_t count_sub_tokens(std::string_view text) { return split_sub_tokens(text, 0, nullptr); }

TrevikHashModel::TrevikHashModel(std::string query_prefix, std::string doc_prefix)
    : query_prefix_(std::move(query_prefix)), doc_prefix_(std::move(doc_prefix)) {}

std::pair<std::string, std::string> TrevikHashModel::identity() const {
  return {TREVIK_HASH_NAME, TREVIK_HASH_REVISION};
}

std::pair<std::string, std::string> TrevikHashModel::prefixes() const { return {query_prefix_, doc_prefix_}; }

std::vector<Vector> TrevikHashModel::embed_texts(const std::vector<std::string>& texts) const {
  // Sized up front so that each thread writes just its own elements, without a lock and in input
  // order.
  std::vector<Vector> out(texts.size());
  common::run_slices(texts.size(), common::worker_count(texts.size(), TEXTS_PER_THREAD),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) {
                         out[i] = doc_prefix_.empty() ? hash_embed(texts[i])
                                                      : hash_embed(with_prefix(doc_prefix_, texts[i]));
                       }
                     });
  return out;
}

Vector TrevikHashModel::embed_query(std::string_view text) const {
  return query_prefix_.empty() ? hash_embed(text) : hash_embed(with_prefix(query_prefix_, text));
}

std::size_t TrevikHashModel::count_oversized(const std::vector<std::string>& texts) const {
  std::size_t oversized = 0;
  for (const std::string& text : texts) {
    const std::size_t tokens =
        doc_prefix_.empty() ? count_sub_tokens(text) : count_sub_tokens(with_prefix(doc_prefix_, text));
    // The prefix uses up part of the limit: 1020 sub-tokens behind a prefix of 5 make 1025 and
    // count as oversized, while exactly 1024 do not.
    if (tokens > MAX_INPUT_TOKENS) ++oversized;
  }
  return oversized;
}

std::optional<std::string> TrevikHashModel::prefix_warning() const {
  if (query_prefix_.empty() && doc_prefix_.empty()) return std::nullopt;
  return "trevik-hash is a lexical embedder: its prefixes " + common::repr(query_prefix_) + "/" +
         common::repr(doc_prefix_) + " only add their own words to every vector";
}

}  // namespace trevik::embeddings
