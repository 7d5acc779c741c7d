// The semantic stage of an index run, in two halves around the syntax build.
//
// prepare_semantic decides without encoding anything: the model and the
// table identity of the run, whether the stored table can be reused, which
// files are admitted or skipped (and why), which admitted files are
// unchanged (their stored rows are carried as they are) and which must be
// chunked and embedded. The finish half comes in two steps: encode_semantic
// chunks those (using chunks the caller cut from the syntax build's trees
// while they still match the file), embeds only texts whose content hash has
// no vector yet and writes the table's next generation, unpublished;
// publish_semantic then makes it live, replacing the table whole, so a
// failure before that, or a run that never publishes, leaves the previous
// table live. A model that learns from chunks (the default lexical model) reuses
// the state stored with the table; it learns again from every chunk, and
// every vector is encoded again, when there is no usable state or when more
// than REFIT_SHARE of the table's chunks are new in this run, so a table never
// mixes vectors of two states. index_semantic runs both halves back to back.
//
// register_semantic_index() makes these the pipeline's semantic seam
// (interfaces/semantic.hpp); a program calls it once at start-up.
//
// Ownership: the SemanticWork belongs to the run that prepared it and holds
// the run's model and store; an encoded table holds its table's writers'
// lock until it is published or dropped. Threads: each call runs on its
// caller's thread (encode_semantic learns, encodes and writes the vector
// file on threads of its own and joins them before it returns); a parser
// pool passed in belongs to that thread.
// Errors: the prepare half catches nothing except an unreadable stored table,
// which it treats as absent (one "warning: " line; the table is rebuilt).
// The finish half catches only a failed oversize count. Both raise
// common::OSError for files that cannot be read, the chunker's errors, the
// model's errors (embeddings::EmbeddingModelUnavailableError for a model this
// build cannot reproduce; embeddings::EmbeddingError when the model returns
// another number of vectors than texts), and the store's.
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chunker/chunk.hpp"
#include "chunker/source_walk.hpp"
#include "interfaces/embeddings.hpp"
#include "interfaces/semantic.hpp"
#include "semantic/records.hpp"
#include "semantic/store.hpp"

namespace trevik::orvello {
struct SourceManifest;
}
namespace trevik::syntax {
class ParserPool;
}

namespace trevik::semantic {

// Share of a table's chunks that, once encoded anew in one run, makes a
// model that learns from chunks learn again from all of them.
inline constexpr double REFIT_SHARE = 0.25;

struct PrepareSemanticOptions {
  std::optional<std::filesystem::path> root;  // data root; none: the default
  embeddings::ModelPtr model;                 // null: the configured default model
  std::vector<std::string> include_prefixes = {};
  // This run's capture: a file it copied is read from its scratch copy.
  const orvello::SourceManifest* manifest = nullptr;
  // The repository's source files as chunker::iter_source_files() lists them
  // for the same prefixes, listed earlier; null: listed here.
  const std::vector<chunker::SourceFile>* listed = nullptr;
};

std::unique_ptr<SemanticWork> prepare_semantic(const std::filesystem::path& repo_path,
                                               const std::string& slug,
                                               const PrepareSemanticOptions& options = {});

// The inputs whose language the chunker cuts along definitions, the files
// worth handing over with the syntax build's parse tree.
std::set<std::string> semantic_parse_paths(const SemanticWork& work);

// What the finish half reads of a chunk's content beside the model's
// reading: its size in tokens (characters / 4), and whether the model that
// read it counts it as exceeding its input (count_oversized: 1 or 0; -1
// when it could not tell).
struct ContentMeasure {
  std::int64_t tokens = 0;
  std::int8_t oversized = -1;
};

// One file's chunks as the seam carries them between the halves, with the
// default model's reading of each chunk's content (none, or one per chunk)
// for it to learn from without reading the content again, and beside each
// reading what the finish half reads of the content otherwise: its size in
// tokens and whether it exceeds the model's input. Shared lists are never
// changed, but for one thing: the stream that writes a new table's rows as
// the chunks come lets go of the contents it wrote that a reading stands
// for (contents_released), so that a run does not hold the text of every
// chunk until the model has learnt. The finish half moves the chunks out of
// a list only it still holds, which is why the members are not const.
class ChunkList : public interfaces::FileChunks {
 public:
  explicit ChunkList(std::vector<chunker::Chunk> chunks, std::vector<embeddings::TextReadingPtr> readings = {},
                     std::vector<ContentMeasure> measures = {})
      : chunks(std::move(chunks)), readings(std::move(readings)), measures(std::move(measures)) {}
  std::vector<std::string> file_hashes() const override;

  std::vector<chunker::Chunk> chunks;
  std::vector<embeddings::TextReadingPtr> readings;
  std::vector<ContentMeasure> measures;  // none, or one per reading
  // The content of each chunk is empty: its row was written, and a reading
  // and a measure stand for it.
  std::atomic<bool> contents_released{false};
};

// A table encoded and written as a generation nobody reads yet (none for a
// table without rows), with the report its publication gives.
struct EncodedTable : interfaces::EncodedTable {
  // What the table was made from being freed, joined last.
  std::future<void> leftovers;
  std::unique_ptr<GenerationWriter> writer;
  SemanticIndexReport report;
};

// The finish half's first part: chunks, learns and encodes, and writes the
// table's new generation (its rows while the model learns) without
// publishing it: the live table stays as it is until publish_semantic, and
// the generation's files go with the table object when it is dropped
// unpublished. `prepared_chunks` maps a path to the ChunkList cut from a
// shared tree; `pool` (null: a pool of the chunker's own per file) parses the
// rest. It updates `work` (the learnt model; the carried rows and vectors it
// takes), so a work record is encoded once.
std::unique_ptr<EncodedTable> encode_semantic(SemanticWork& work, interfaces::PreparedChunks prepared_chunks,
                                              syntax::ParserPool* pool);

// The finish half's publication: makes `table` the live table (or drops the
// table when it has no rows) and returns its report.
SemanticIndexReport publish_semantic(SemanticWork& work, EncodedTable& table);

// encode_semantic then publish_semantic.
SemanticIndexReport finish_semantic(SemanticWork& work, interfaces::PreparedChunks prepared_chunks,
                                    syntax::ParserPool* pool);

struct IndexSemanticOptions {
  std::optional<std::filesystem::path> root;
  embeddings::ModelPtr model;
  std::vector<std::string> include_prefixes = {};
};

// Both halves without a manifest or shared trees, with a new parser pool.
SemanticIndexReport index_semantic(const std::filesystem::path& repo_path, const std::string& slug,
                                   const IndexSemanticOptions& options = {});

// Registers this semantic index with the pipeline's seam (idempotent).
void register_semantic_index();

namespace detail {

// Token statistics of the sizes (characters / 4) of the contents from
// `first` on, none for no such contents.
// A row whose content was let go counts the tokens its measure gives
// (`measured`, by row, -1 where the content is read).
std::optional<TokenStats> token_stats(const std::vector<std::string>& contents, std::size_t first = 0,
                                      const std::vector<std::int64_t>* measured = nullptr);

}  // namespace detail
}  // namespace trevik::semantic
