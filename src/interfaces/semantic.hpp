// The indexing pipeline's seam to the semantic index: what an index run asks
// of it, in two halves around the syntax build. The prepare half decides the
// table identity and which files need new vectors (no weights, no encoding);
// during the syntax build the pipeline has the files that want a parse tree
// chunked from the tree the build made; the finish half chunks the rest and
// embeds in memory (encode), then replaces the repository's vector table and
// reports (publish). The pipeline only ever talks to the semantic index through this
// header.
//
// Registration: the semantic library registers its implementation with
// register_semantic_index() (a program calls the library's registration
// function at start-up). With none registered, semantic_index() is null and
// the pipeline takes its "semantic extra missing" path: one skip line with
// the install hint, and the run goes on as with the stage switched off.
//
// Ownership: the registered object lives for the rest of the process (the
// caller keeps it alive); the pipeline never deletes it. A SemanticWork
// belongs to the one run that prepared it. FileChunks are shared, immutable.
// Threads: register once at start-up, before any run; an implementation's
// calls for one run come one at a time (no two runs share a SemanticWork or
// a parser pool), encode() possibly on a thread of the run's own, except
// chunk_file, which the run calls on several threads at once, each with a
// parser pool of its own; separate runs may call it at once.
// Errors: every call may throw any error; the pipeline reports it on stderr
// and never fails a run because of it. SemanticExtraMissingError is the
// missing-extra error, reported as a skip instead of a failure by the finish
// half.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"

namespace trevik::orvello {
struct SourceManifest;
}
namespace trevik::syntax {
class ParserPool;
class Tree;
}  // namespace trevik::syntax

namespace trevik::interfaces {

// The optional vector store or embedding runtime is not available; the
// message is a complete install hint.
TREVIK_DEFINE_ERROR(SemanticExtraMissingError, common::Error);

// One file kept out of the semantic index, with the short tag of the rule.
struct SkippedFile {
  std::string file_path;
  std::string reason;

  bool operator==(const SkippedFile&) const = default;
};

// Chunk sizes in estimated tokens over the newly chunked content.
struct TokenStats {
  std::int64_t p50 = 0;
  std::int64_t p90 = 0;
  std::int64_t max = 0;

  bool operator==(const TokenStats&) const = default;
};

// The outcome of a finished semantic stage.
struct SemanticIndexReport {
  std::int64_t rows = 0;   // rows published: carried plus new
  std::int64_t files = 0;  // files admitted
  std::vector<SkippedFile> skipped = {};
  std::optional<std::int64_t> truncated = std::nullopt;  // none: counting failed
  std::optional<TokenStats> token_stats = std::nullopt;  // none: nothing newly chunked
  std::optional<std::string> prefix_warning = std::nullopt;

  bool operator==(const SemanticIndexReport&) const = default;
};

// One admitted file whose vectors are not yet known.
struct SemanticInput {
  std::string file_path;              // repository-relative, "/" separators
  // Where its bytes are read (scratch copy or work tree); a string, as a
  // path held for each of tens of thousands of inputs holds each of its
  // components apart.
  std::string source_path;
  std::string file_hash;              // lowercase hex SHA-256 of those bytes
  std::string language;               // the chunker's language name

  bool operator==(const SemanticInput&) const = default;
};

// The prepare half's hand-over record. The pipeline reads only `inputs` and
// hands the record back to encode() and publish(); an implementation derives
// from it to carry its model, store, carried rows and vectors.
class SemanticWork {
 public:
  explicit SemanticWork(std::vector<SemanticInput> inputs) : inputs_(std::move(inputs)) {}
  virtual ~SemanticWork() = default;
  SemanticWork(const SemanticWork&) = delete;
  SemanticWork& operator=(const SemanticWork&) = delete;

  const std::vector<SemanticInput>& inputs() const noexcept { return inputs_; }

 private:
  std::vector<SemanticInput> inputs_;
};

// One file's chunks as chunk_file() cut them, kept by the pipeline between
// the halves. The pipeline reads only the file hash that each chunk carries;
// an implementation derives from it to hold its chunk records.
class FileChunks {
 public:
  virtual ~FileChunks() = default;
  // The file_hash of each chunk, in chunk order.
  virtual std::vector<std::string> file_hashes() const = 0;
};

// Repository-relative path to that file's prepared chunks.
using PreparedChunks = std::map<std::string, std::shared_ptr<const FileChunks>>;

// A vector table encoded in memory and not yet written, handed from
// encode() to publish(); an implementation derives from it.
class EncodedTable {
 public:
  virtual ~EncodedTable() = default;
};

// Takes one work record's chunks file by file as the pipeline collects them,
// ahead of encode(), which an implementation may start writing from.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // A file's chunks as chunk_file() gave them; any thread, any order, at
  // most once per file.
  virtual void take(const std::string& file_path, const std::shared_ptr<const FileChunks>& chunks) = 0;
  // Whether the file's chunks are wanted now; false while the sink would
  // only hold them, far ahead of the files it is taking in. A caller that
  // may choose its order chunks such a file later. Any thread.
  virtual bool due(const std::string& /*file_path*/) const { return true; }
  // No chunks will come for the file: it could not be read or chunked.
  virtual void none(const std::string& /*file_path*/) {}
};

// The repository's source files as list_sources() found them, for prepare()
// to take in place of listing them again; an implementation derives from it.
class SourceListing {
 public:
  virtual ~SourceListing() = default;
};

struct PrepareOptions {
  std::optional<std::filesystem::path> root;       // data-root override
  std::vector<std::string> include_prefixes = {};  // force-included path prefixes
  // The run's capture: files in it are read from their scratch copies.
  const orvello::SourceManifest* manifest = nullptr;
  // What list_sources() gave for the same repository and prefixes; null:
  // prepare() lists the files itself.
  std::shared_ptr<const SourceListing> listing = nullptr;
};

class SemanticIndex {
 public:
  virtual ~SemanticIndex() = default;

  // Lists the repository's source files for a later prepare() of the same
  // repository and prefixes, so that the pipeline can have them listed
  // beside other work of the run; null (the default) when an implementation
  // lists nothing ahead. It may run on another thread than the run's, and
  // at the same time as chunk_file() calls of other runs. `tracked`, when
  // given, holds the paths of the repository's git index (any stage, each
  // as its entry names it), which git never counts as ignored; it is read
  // only during the call.
  virtual std::shared_ptr<const SourceListing> list_sources(
      const std::filesystem::path& repo_path, const std::vector<std::string>& include_prefixes,
      const std::unordered_set<std::string_view>* tracked = nullptr);

  // Identity and admission only; may throw SemanticExtraMissingError when the
  // vector store cannot be reached.
  virtual std::unique_ptr<SemanticWork> prepare(const std::filesystem::path& repo_path,
                                                const std::string& slug, const PrepareOptions& options) = 0;

  // The inputs whose language is chunked along definition nodes of a parse
  // tree (the files worth handing over from the syntax build).
  virtual std::set<std::string> parse_paths(const SemanticWork& work) = 0;

  // Chunks one file's text. With `tree` (a parse of exactly this text) it
  // never parses again; otherwise it parses with `pool`. Every chunk
  // carries `file_hash` and `language` as given.
  virtual std::shared_ptr<const FileChunks> chunk_file(const std::string& rel_path, std::string_view text,
                                                       const std::string& file_hash,
                                                       const std::string& language, const syntax::Tree* tree,
                                                       syntax::ParserPool& pool) = 0;

  // The finish half's first step: uses each input's prepared chunks when
  // all carry its file hash (else chunks it again from source_path) and
  // embeds what is new, in memory. It writes nothing and prints nothing, so
  // the pipeline may run it beside other stages and drop its result. It
  // takes the prepared chunks, so each file's may be released once read.
  // Called once per work record.
  virtual std::unique_ptr<EncodedTable> encode(SemanticWork& work, PreparedChunks prepared_chunks,
                                               syntax::ParserPool& pool) = 0;

  // The finish half's second step: replaces the slug's vector table with
  // what encode() gave for the same work record, and reports.
  virtual SemanticIndexReport publish(SemanticWork& work, EncodedTable& table) = 0;

  // What takes the work record's chunks as they are collected, before
  // encode() is given them all; null (the default) when nothing does. At
  // most one per work record; it may outlive the record.
  virtual std::shared_ptr<ChunkSink> chunk_sink(SemanticWork&) { return nullptr; }
};

inline std::shared_ptr<const SourceListing> SemanticIndex::list_sources(
    const std::filesystem::path&, const std::vector<std::string>&,
    const std::unordered_set<std::string_view>*) {
  return nullptr;
}

namespace detail {
inline std::atomic<SemanticIndex*>& semantic_index_slot() {
  static std::atomic<SemanticIndex*> slot{nullptr};
  return slot;
}
}  // namespace detail

// The registered semantic index, or null when this build has none.
inline SemanticIndex* semantic_index() noexcept { return detail::semantic_index_slot().load(); }

// Registers `index` (null unregisters) and returns the one it replaced.
inline SemanticIndex* register_semantic_index(SemanticIndex* index) noexcept {
  return detail::semantic_index_slot().exchange(index);
}

}  // namespace trevik::interfaces
