// A test embedding model: encodes like trevik-hash (under any identity it is
// given), records every text it is asked to encode, and can be told to break
// its contract.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/embeddings/trevik_hash.hpp"
#include "interfaces/embeddings.hpp"

namespace trevik::semantic::testing {

class CountingModel : public embeddings::EmbeddingModel {
 public:
  explicit CountingModel(embeddings::ModelSpec spec = {"trevik-hash", "1", "", ""})
      : spec_(std::move(spec)), inner_(spec_.query_prefix, spec_.doc_prefix) {}

  std::pair<std::string, std::string> identity() const override { return {spec_.model_name, spec_.revision}; }
  std::pair<std::string, std::string> prefixes() const override { return inner_.prefixes(); }
  std::vector<embeddings::Vector> embed_texts(const std::vector<std::string>& texts) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back(texts);
    auto vectors = inner_.embed_texts(texts);
    if (extra_vectors_ > 0) vectors.resize(vectors.size() + static_cast<std::size_t>(extra_vectors_));
    if (extra_vectors_ < 0 && !vectors.empty()) vectors.pop_back();
    return vectors;
  }
  embeddings::Vector embed_query(std::string_view text) const override {
    std::lock_guard lock(mutex_);
    queries_.emplace_back(text);
    return inner_.embed_query(text);
  }
  std::size_t count_oversized(const std::vector<std::string>& texts) const override {
    if (counting_fails_) throw std::runtime_error("cannot count");
    return inner_.count_oversized(texts);
  }
  std::optional<std::string> prefix_warning() const override { return prefix_warning_; }

  // Every list embed_texts was given, in call order.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    queries_.clear();
  }

  int extra_vectors_ = 0;  // > 0: that many vectors too many; < 0: one too few
  bool counting_fails_ = false;
  std::optional<std::string> prefix_warning_;

 private:
  embeddings::ModelSpec spec_;
  embeddings::TrevikHashModel inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> calls_;
  mutable std::vector<std::string> queries_;
};

}  // namespace trevik::semantic::testing
