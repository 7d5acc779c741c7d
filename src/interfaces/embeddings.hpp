// The embedding model as the semantic index uses it: a model names its
// identity and prefixes, turns chunk texts and query texts into vectors and
// counts texts over its input limit. Models are found by name in a registry,
// so another model can be added by registering it, without touching the
// semantic index.
//
// A model may learn statistics from the repository's own chunks (a lexical
// model its term weights): fit() gives a copy that has learnt them, state()
// gives them as bytes that the semantic index stores with the vector table,
// and with_state() restores them, so that chunks and queries of one table are
// always embedded with the same statistics. A model without such statistics
// keeps the defaults, which return null and empty bytes.
//
// Ownership: models are handed out as shared pointers to const objects; a
// model keeps no state between calls (fit and with_state make new objects),
// so one object may serve a whole index run and many searches.
// Threads: every call of a model, and every function here, may run on any
// thread at any time (the registry is guarded by a lock of its own).
// Errors: identity(), prefixes() and prefix_warning() never raise. embed_texts
// and embed_query raise EmbeddingModelUnavailableError for a model whose
// identity this build cannot reproduce, and EmbeddingError when a model breaks
// its own contract; with_state raises EmbeddingError for bytes it cannot read. The missing-extra error is the
// seam's interfaces::SemanticExtraMissingError, whose message is INSTALL_HINT.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace trevik::embeddings {

// A model of an identity (name and revision) that this build cannot
// reproduce was asked to embed. Embedding with any other model would break the
// rule that one table holds vectors of one model only.
TREVIK_DEFINE_ERROR(EmbeddingModelUnavailableError, common::Error);
// A model gave a result that breaks its contract.
TREVIK_DEFINE_ERROR(EmbeddingError, common::Error);

// Install hint of the semantic extra, the message of
// interfaces::SemanticExtraMissingError.
inline const std::string INSTALL_HINT =
    "semantic indexing needs the 'semantic' extra (the vector store and the embedding "
    "runtime) — install it with: uv pip install \"trevik-mcp[semantic]\"";

using Vector = std::vector<float>;

// A vector held by its stored coordinates: every coordinate whose value is
// not +0 (a -0 is stored), in increasing order, with its value; the others
// are +0. A model's vectors are mostly zero when it hashes a text's few
// terms into many coordinates, and take a small part of the memory so.
struct SparseVector {
  std::size_t dims = 0;
  std::vector<std::uint32_t> coordinates;
  std::vector<float> values;

  bool operator==(const SparseVector&) const = default;
};

// The sparse form of `dense`, and back: to_dense(to_sparse(v)) is v, bit
// for bit.
inline SparseVector to_sparse(const Vector& dense);
inline Vector to_dense(const SparseVector& sparse);
// The sparse form of each vector of `dense`, releasing each dense one as it
// goes.
inline std::vector<SparseVector> to_sparse(std::vector<Vector>&& dense);

// What a model reads from one text before it learns from it, taken ahead of
// time by read_ahead() and handed back to fit_and_embed() with the text.
class TextReading {
 public:
  virtual ~TextReading() = default;
};

using TextReadingPtr = std::shared_ptr<const TextReading>;

class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;

  // (model name, revision); never loads weights.
  virtual std::pair<std::string, std::string> identity() const = 0;
  // (query prefix, document prefix); never loads weights.
  virtual std::pair<std::string, std::string> prefixes() const = 0;
  // One vector per text, in order, each text encoded after the document
  // prefix. An empty list gives an empty list.
  virtual std::vector<Vector> embed_texts(const std::vector<std::string>& texts) const = 0;
  // The vector of one query text, encoded after the query prefix.
  virtual Vector embed_query(std::string_view text) const = 0;
  // How many of `texts` exceed the model's input limit (their tail is not
  // encoded).
  virtual std::size_t count_oversized(const std::vector<std::string>& texts) const = 0;
  // A note about the configured prefixes, or none.
  virtual std::optional<std::string> prefix_warning() const = 0;

  // Whether vectors depend on statistics learnt by fit(): a table of such a
  // model cannot be searched without the state stored with it.
  virtual bool learns_from_chunks() const { return false; }
  // A copy of this model that has learnt its statistics from `texts` (each
  // read after the document prefix); null for a model that learns nothing.
  virtual std::shared_ptr<const EmbeddingModel> fit(const std::vector<std::string>& texts) const;
  // What fit_and_embed() reads from `text` (after the document prefix),
  // read now, so that the reading can happen on other threads and earlier
  // than the learning; null for a model that reads nothing ahead (the
  // default).
  virtual TextReadingPtr read_ahead(std::string_view text) const;
  // fit(texts) and that copy's embed_texts(texts) in one call: the learnt
  // copy (null for a model that learns nothing) and one vector per text, the
  // very vectors the two calls give, in sparse form. A model may read each
  // text once for both, and need never hold every vector densely.
  // `readings` is empty or holds an entry per text: read_ahead() of that very
  // text by any model, or null. The model takes the place of reading a text
  // by an entry it could have made itself, and ignores any other, so the
  // result never depends on them; it drops each entry once it is done with
  // the text.
  virtual std::pair<std::shared_ptr<const EmbeddingModel>, std::vector<SparseVector>> fit_and_embed(
      const std::vector<std::string>& texts, std::vector<TextReadingPtr> readings) const;
  // The learnt statistics as bytes that with_state() reads back; empty for a
  // model that has learnt nothing.
  virtual std::string state() const { return {}; }
  // A copy with the statistics of state() restored; null for a model that
  // learns nothing.
  virtual std::shared_ptr<const EmbeddingModel> with_state(std::string_view state) const;

  // For a model whose vectors only approximate a score of its own (hashed
  // features): that exact score of each of `texts` (chunk texts as
  // embedded) for the query, or an order of its own of them, higher is
  // better, 0 for a text that shares nothing with it; scores compare within
  // one call. A vector search then re-orders its nearest rows by it.
  // None for a model whose cosine is its measure (the default).
  virtual std::optional<std::vector<double>> score_texts(std::string_view query,
                                                         const std::vector<std::string>& texts) const;
};

using ModelPtr = std::shared_ptr<const EmbeddingModel>;

inline ModelPtr EmbeddingModel::fit(const std::vector<std::string>&) const { return nullptr; }
inline SparseVector to_sparse(const Vector& dense) {
  SparseVector out{.dims = dense.size(), .coordinates = {}, .values = {}};
  for (std::size_t i = 0; i < dense.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(dense[i]) != 0) {
      out.coordinates.push_back(static_cast<std::uint32_t>(i));
      out.values.push_back(dense[i]);
    }
  }
  return out;
}
inline Vector to_dense(const SparseVector& sparse) {
  Vector out(sparse.dims, 0.0f);
  for (std::size_t e = 0; e < sparse.coordinates.size(); ++e) out[sparse.coordinates[e]] = sparse.values[e];
  return out;
}
inline std::vector<SparseVector> to_sparse(std::vector<Vector>&& dense) {
  std::vector<SparseVector> out;
  out.reserve(dense.size());
  for (Vector& vector : dense) {
    out.push_back(to_sparse(vector));
    Vector().swap(vector);
  }
  dense.clear();
  return out;
}
inline TextReadingPtr EmbeddingModel::read_ahead(std::string_view) const { return nullptr; }
inline std::pair<ModelPtr, std::vector<SparseVector>> EmbeddingModel::fit_and_embed(
    const std::vector<std::string>& texts, std::vector<TextReadingPtr>) const {
  ModelPtr learnt = fit(texts);
  std::vector<SparseVector> vectors = to_sparse((learnt ? *learnt : *this).embed_texts(texts));
  return {std::move(learnt), std::move(vectors)};
}
inline ModelPtr EmbeddingModel::with_state(std::string_view) const { return nullptr; }
inline std::optional<std::vector<double>> EmbeddingModel::score_texts(std::string_view,
                                                                      const std::vector<std::string>&) const {
  return std::nullopt;
}

// The four texts that name a model exactly.
struct ModelSpec {
  std::string model_name;
  std::string revision;
  std::string query_prefix;
  std::string doc_prefix;

  bool operator==(const ModelSpec&) const = default;
};

// Name and revision of the built-in default model, a lexical embedder
// (identifier sub-tokens, stemmed, weighted by how rare each is among the
// repository's chunks, hashed into a fixed number of dimensions); it is not a
// neural model. The earlier built-in model, trevik-hash@1, and the default's
// earlier revisions stay registered, so a table they wrote is still searched
// until the next run re-encodes it.
inline const std::string DEFAULT_MODEL_NAME = "trevik-lexical";
inline const std::string DEFAULT_MODEL_REVISION = "24";

// The configured model: the built-in default with empty prefixes.
ModelPtr default_model();

// A model of exactly this identity. When no registered model of that name
// can reproduce that revision, the model still answers identity(),
// prefixes() and prefix_warning(), but raises EmbeddingModelUnavailableError
// on embedding and counting.
ModelPtr make_model(const ModelSpec& spec);

// Builds a model of a registered name from its identity, or returns null
// when it cannot reproduce the requested revision.
using ModelFactory = std::function<ModelPtr(const ModelSpec& spec)>;

// Registers (or replaces) the factory of a model name. The built-in default
// is registered from the start.
void register_model(const std::string& name, ModelFactory factory);

}  // namespace trevik::embeddings
