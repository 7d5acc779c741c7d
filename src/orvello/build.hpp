// The syntax build: a fresh syntax-only database from a capture manifest, with
// rows of unchanged files copied forward from the previous snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/hash.hpp"
#include "common/sqlite.hpp"
#include "orvello/capture.hpp"
#include "orvello/schema.hpp"
#include "syntax/syntax.hpp"

namespace trevik::orvello {

// The outcome of one syntax build.
struct SyntaxBuildReport {
  CoverageCounts counts;
  std::int64_t reused_files = 0;

  bool operator==(const SyntaxBuildReport&) const = default;
};

// Receives a captured file the build extracts, the bytes of its scratch copy,
// a parse tree of those bytes and the calling thread's parser pool. Called on
// the thread that parsed the file, right after the parse: one of the build's
// extraction threads (several at once, in no set order) or the caller's.
// The tree and the bytes are valid only during the call. A file whose rows
// are reused from the previous snapshot, whose parse was given up, or whose
// bytes are no longer the captured ones is not handed over. An exception
// from the hook fails the build at that file's place in the manifest.
using OnParsed = std::function<void(const CapturedFile&, std::string_view, const syntax::Tree&,
                                    syntax::ParserPool&)>;

using OnFile = std::function<void(std::size_t done, std::size_t total)>;

namespace detail {
class ExtractionAheadWork;
}

// Extraction of captured files started while the capture still runs, for a
// build that has nothing to reuse: add() takes each file as the capture
// settles it (CaptureOptions::on_captured), and worker threads, a parser
// pool each with the grammars and parse budget of `like`, read and extract
// the files in the order added, their trees let go at once. A build given
// the object (BuildOptions::ahead) takes a file's result from it when the
// file was added at its place in the manifest as the manifest holds it, and
// extracts every other file itself, so the rows are the ones it would make
// alone. Large files are left to the build, which extracts them first
// within its bound of memory; a file no worker has started yet is taken
// back by the build rather than waited for.
// Threads: add() and close() on one thread, the build's threads take the
// results. Destruction stops the workers (files not started are dropped)
// and waits for them; `like`'s provider must outlive the object.
class ExtractionAhead {
 public:
  explicit ExtractionAhead(const syntax::ParserPool& like);
  ~ExtractionAhead();
  ExtractionAhead(const ExtractionAhead&) = delete;
  ExtractionAhead& operator=(const ExtractionAhead&) = delete;

  // Queues the file at place `entry` of the manifest.
  void add(std::size_t entry, const CapturedFile& file);
  // No file comes after: the workers end once the queued ones are done.
  void close();

  // The build's side.
  detail::ExtractionAheadWork& work() { return *work_; }

 private:
  std::unique_ptr<detail::ExtractionAheadWork> work_;
};

struct BuildOptions {
  // The calling worker's parser cache.
  syntax::ParserPool& pool;
  // Read-only connection to the published snapshot; only read, never closed.
  common::Database* previous = nullptr;
  // True when the file `previous` reads passed SQLite's quick check, which
  // the caller may have run ahead (a published snapshot is never written
  // again): a build that copies that file whole then takes the answer for
  // its copy. False, or none given: the build checks its copy itself.
  // Called at most once, on the calling thread.
  std::function<bool()> previous_passed_check = nullptr;
  // Paths whose parse tree the caller wants through on_parsed (see there).
  std::set<std::string> parse_for = {};
  OnParsed on_parsed = nullptr;
  // Progress: called after each manifest entry with the entries done and
  // their total. Never changes the build.
  OnFile on_file = nullptr;
  // Called at most once, on the calling thread, as soon as the build has
  // read the last source file it reads: before it builds its indexes and
  // commits. A build that raises before that point never calls it; one
  // that calls it reads no source file afterwards, whatever befalls it. An
  // exception from it fails the build.
  std::function<void()> on_sources_read = nullptr;
  // Files extracted while the capture ran (see ExtractionAhead); none: the
  // build extracts every file itself.
  ExtractionAhead* ahead = nullptr;
};

// Writes db_path (replacing any file there) with one syntax_files row per
// manifest entry and the declarations of every extracted or reused file, all
// in one transaction. When every row would be the previous snapshot's own,
// in its order, and that snapshot holds the syntax tables alone with no SCIP
// flag set, the database is a page copy of it without its facts row: the
// same rows, order and schema, at the cost of a file copy.
SyntaxBuildReport build_orvello(const std::filesystem::path& db_path, const SourceManifest& manifest,
                                const BuildOptions& options);

}  // namespace trevik::orvello

template <>
struct std::hash<trevik::orvello::SyntaxBuildReport> {
  std::size_t operator()(const trevik::orvello::SyntaxBuildReport& r) const noexcept {
    return trevik::common::hash_values(r.counts, r.reused_files);
  }
};
