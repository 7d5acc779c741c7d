// The index run's driver for the optional semantic stage, in two halves
// around the syntax build (the semantic index itself is reached only through
// interfaces/semantic.hpp): the prepare half before the build, a chunking
// callback that the build calls with each wanted file's tree, and the finish
// half in two steps: encoding in memory once the build is done, and the
// write and report after the zoekt shards. Also the report printer and the three small
// helpers the `index` command uses to offer installing the semantic extra.
//
// The stage never fails a run: every failure becomes one line on stderr and a
// false/none result. Only common::Interrupted passes through.
// Ownership: a SemanticCollector holds references to the run's pool and chunk
// map; it must not outlive them. Threads: everything runs on the run's
// thread except the collector's chunking (see there) and, in an index run,
// list_semantic_sources and encode_semantic_stage (see there); nothing here
// is shared between runs.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/semantic.hpp"
#include "orvello/capture.hpp"

namespace trevik::syntax {
class ParserPool;
class Tree;
}  // namespace trevik::syntax

namespace trevik::tamberlo {

// Printed when no semantic index is available in this build.
inline constexpr std::string_view SEMANTIC_SKIP_LINE =
    "semantic indexing skipped — install trevik-mcp[semantic] (uv tool install), or `uv sync --extra "
    "semantic` in "
    "a source checkout";
// Prefix of every line reporting a failed semantic stage.
inline constexpr std::string_view SEMANTIC_FAILED_PREFIX =
    "warning: semantic indexing failed (index still published): ";
// The package spec that the installer asks uv for.
inline constexpr std::string_view SEMANTIC_EXTRA_SPEC = "trevik-mcp[semantic]";

namespace detail {

// The source files the prepare half will consider, listed ahead of it (on
// any thread): null when no semantic index is registered or listing fails,
// and the prepare half then lists them itself. `index`, when given, is the
// run's listing of the repository's git index: git is asked about ignored
// files only for those it does not hold. Prints nothing.
std::shared_ptr<const interfaces::SourceListing> list_semantic_sources(
    const std::filesystem::path& repo_path, const std::vector<std::string>& include_prefixes,
    const std::vector<orvello::IndexEntry>* index = nullptr);

// The prepare half: none (after one line on stderr) when no semantic index is
// registered or preparing fails. `listing` is list_semantic_sources() for
// the same repository and prefixes, or null.
std::unique_ptr<interfaces::SemanticWork> prepare_semantic_stage(
    const std::filesystem::path& repo_path, const std::string& slug,
    const std::optional<std::filesystem::path>& root, const std::vector<std::string>& include_prefixes,
    const orvello::SourceManifest* manifest,
    std::shared_ptr<const interfaces::SourceListing> listing = nullptr);

// The chunking of one run, while the syntax build goes on: the build's hook
// (operator()) chunks each wanted file on the thread that parsed it, with
// the tree the build made, and chunk_from_source() queues the inputs the
// build hands nothing for, which threads of the collector's own read from
// their source path and chunk, in the work's order and each once the sink
// it streams to finds it due. Chunks land in `prepared_chunks` by path. The
// first error is kept and makes every later call and every file not yet
// started do nothing; a file of the second kind that cannot be read or
// chunked is left out (the finish half chunks it again and reports its
// error). No error escapes.
// Threads: the hook may run on several threads at once, each with a parser
// pool of its own; the other calls come from the run's thread, and wait()
// after them from that thread or the one that encodes. The collector's
// threads each have a parser pool of their own made like `pool`. The
// destructor drops what is still queued and joins the threads.
class SemanticCollector {
 public:
  SemanticCollector(syntax::ParserPool& pool, interfaces::PreparedChunks& prepared_chunks);
  ~SemanticCollector();
  SemanticCollector(const SemanticCollector&) = delete;
  SemanticCollector& operator=(const SemanticCollector&) = delete;

  void operator()(const orvello::CapturedFile& captured, std::string_view data, const syntax::Tree& tree,
                  syntax::ParserPool& pool);

  // Queues the inputs of `work` whose paths are not in `skipped`, and that
  // were neither handed over nor queued before.
  void chunk_from_source(const interfaces::SemanticWork& work, const std::set<std::string>& skipped = {});

  // Hands each file's chunks, once collected, to the semantic index's sink
  // for `work` as well (when it has one); call before any file is chunked.
  void stream_to(interfaces::SemanticWork& work);

  // Waits until every queued file is chunked; `prepared_chunks` is complete
  // after it.
  void wait();

  // The first chunking error, or null; final after wait().
  std::exception_ptr error() const;

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
};

// The finish half's in-memory step as encode_semantic_stage() leaves it for
// publish_semantic_stage(): the table, or the error that stopped it, and the
// lines to print before either.
struct EncodedStage {
  std::vector<std::string> notes;
  std::unique_ptr<interfaces::EncodedTable> table;  // null when `error` is set
  std::exception_ptr error;
};

// The finish half's first step, which takes the prepared chunks: chunks and
// encodes without printing or writing anything, and keeps any error (even
// common::Interrupted) for the second step. It may run on another thread
// than the run's, while nothing else uses `work` and `pool`.
EncodedStage encode_semantic_stage(interfaces::SemanticWork& work, interfaces::PreparedChunks prepared_chunks,
                                   syntax::ParserPool& pool);

// The finish half's second step: prints the notes, then writes the table and
// prints the report; true when the table was published, false after a
// failure (the first step's or the write's), which it reports on stderr.
bool publish_semantic_stage(interfaces::SemanticWork& work, EncodedStage encoded);

// Both steps back to back.
bool finish_semantic_stage(interfaces::SemanticWork& work, interfaces::PreparedChunks prepared_chunks,
                           syntax::ParserPool& pool);

// Both halves back to back without a shared parse (no manifest, a new pool,
// an empty chunk map): the standalone semantic run.
bool run_semantic_stage(const std::filesystem::path& repo_path, const std::string& slug,
                        const std::optional<std::filesystem::path>& root,
                        const std::vector<std::string>& include_prefixes = {});

// Writes the report's lines to stderr.
void print_semantic_report(const interfaces::SemanticIndexReport& report);

// True when this build has no semantic index to offer (none registered).
bool semantic_extra_missing();

// True when standard input and standard output are both terminals.
bool at_interactive_tty();

// Runs `uv pip install --python <this executable> trevik-mcp[semantic]`
// without showing its output; true exactly when it exits 0. False when uv is
// not on PATH (nothing started), cannot start, or runs past `timeout`.
bool install_semantic_extra(std::chrono::milliseconds timeout = std::chrono::seconds(600));

}  // namespace detail
}  // namespace trevik::tamberlo
