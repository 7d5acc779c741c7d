// The records and constants shared by the semantic index: the vector table's
// row, the identity that decides whether stored vectors can be reused, the
// hand-over record between the two halves of the semantic stage, the report
// of a stage, and the hit of hybrid search.
//
// Ownership: every record is a value. SemanticWork shares its model and its
// store through shared pointers with whoever else holds them.
// Threads: records may be read on any thread. SemanticWork::vector_by_hash is
// the one part written after construction, by the finish half on its own
// thread (which also moves its vectors into the rows it writes).
// Errors: NoSemanticIndexError is raised by hybrid search for a repository
// without a usable vector table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "interfaces/embeddings.hpp"
#include "interfaces/semantic.hpp"

namespace trevik::semantic {

// The constant k of reciprocal rank fusion: rank r of one list adds 1/(k + r).
inline constexpr int RRF_K = 60;
// Nearest vector rows fetched per hybrid search.
inline constexpr std::size_t VECTOR_TOP_K = 30;
// Text-search hits kept per hybrid search (the first that zoekt returns).
inline constexpr std::size_t ZOEKT_TOP_K = 30;
// Characters (code points) of chunk text kept in a FusedHit.
inline constexpr std::size_t CONTENT_TRUNCATE = 500;

// The repository has no vector table, or an empty one.
TREVIK_DEFINE_ERROR(NoSemanticIndexError, common::Error);

using embeddings::SparseVector;
using embeddings::Vector;

// Everything that must match for stored vectors to be reusable.
struct TableIdentity {
  std::string model_name;
  std::string model_revision;
  std::string query_prefix;
  std::string doc_prefix;
  std::int64_t content_format = 0;

  bool operator==(const TableIdentity&) const = default;
};

// One row of a vector table: one chunk of one file with its vector and the
// identity of the run that wrote it.
struct VectorRow {
  std::string chunk_id;         // 32 hex digits of a uuid4, kept when the row is carried
  std::string content_hash;     // SHA-256 hex of `content`: the key of vector reuse
  std::string file_hash;        // SHA-256 hex of the whole file's bytes
  std::string file_path;        // path within the repository
  std::int64_t start_line = 0;  // one-based
  std::int64_t end_line = 0;    // one-based, inclusive
  std::string symbol_name;      // empty when the chunk covers no symbol
  std::string language;
  std::string content;  // the chunk text as given to the model
  Vector vector;
  std::string model_name;
  std::string model_revision;
  // None in a table written before these columns existed; such a table reads
  // as empty prefixes and format 0.
  std::optional<std::string> query_prefix;
  std::optional<std::string> doc_prefix;
  std::optional<std::int64_t> content_format;
  // Cosine distance to the query (1 − cosine similarity); only on rows that
  // a search returned.
  std::optional<double> distance;

  bool operator==(const VectorRow&) const = default;
};

// One hit of hybrid search after fusion.
struct FusedHit {
  std::string repo;
  std::string file_path;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  // The chunk's symbol ("" when it has none), a symbol hit's dotted path, or
  // none for a text hit that no chunk backs.
  std::optional<std::string> symbol_name;
  std::string content;  // at most CONTENT_TRUNCATE characters
  double score = 0;
  std::vector<std::string> sources;  // "vector", "zoekt", "symbol", each at most once

  bool operator==(const FusedHit&) const = default;
};

// The records the pipeline also reads are the seam's own.
using interfaces::SemanticIndexReport;
using interfaces::SemanticInput;
using interfaces::SkippedFile;
using interfaces::TokenStats;

class SemanticStore;

// What the finish half needs to encode and publish one repository's vectors,
// as the prepare half decided it. Only vector_by_hash changes afterwards: the
// finish half adds the vectors it encodes, then moves them into the rows it
// publishes (a finished work is spent).
class RowStream;

struct SemanticWork : interfaces::SemanticWork {
  SemanticWork(std::vector<SemanticInput> inputs) : interfaces::SemanticWork(std::move(inputs)) {}
  ~SemanticWork() override;

  std::string slug;
  // The run's model; for a model that learns from chunks, with the state
  // stored with the reused table, or with none yet (model_learnt false).
  embeddings::ModelPtr model;
  bool model_learnt = false;
  std::shared_ptr<SemanticStore> store;
  TableIdentity identity;
  std::int64_t admitted = 0;
  std::vector<SkippedFile> skipped;
  // inputs(): admitted files that must be chunked and encoded.
  std::vector<VectorRow> carried;  // stored rows republished as they are, without their vectors
  std::unordered_map<std::string, SparseVector> vector_by_hash;  // content hash → vector
  // The rows written while the chunks are still being collected (none: all
  // are written once they are in).
  std::shared_ptr<RowStream> stream;
};

}  // namespace trevik::semantic
