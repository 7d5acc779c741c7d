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
  // True when the build wrote nothing because every row it would write is
  // the previous snapshot's own (see BuildOptions::rows_may_stay_in_previous).
  bool rows_in_previous = false;
  // The rows of the database the build wrote, counted as finalisation
  // counts them (in-scope rows per state), when the build knows them
  // without reading them back and none of them holds a SCIP flag: an
  // incremental build. None otherwise.
  std::optional<CoverageCounts> in_scope_counts;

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

// The previous snapshot as an incremental build reads it before it writes
// anything: which schema it holds, its first row ids and its syntax_files
// rows in row id order (see read_previous_rows). Immutable once read.
struct PreviousRows;

// Reads `previous` as an incremental build does, in one read transaction of
// its own when none is open: on any thread, through any connection to the
// file the build reads, ahead of the build. Raises SQLite's error when it
// cannot be read (the build then reads it itself, and warns at its place).
// With `copy_to`, a snapshot holding the syntax tables alone is copied
// whole to that path (a new name in the folder of the build's database),
// on a thread of its own while its rows are read, when its file alone
// holds it: an incremental build that
// starts from such a copy then renames this one into place instead of
// copying the file itself, so that the copy's pages are on their way to
// the disk well before the build (read ahead, the copy is made while the
// caller captures the sources). The copy is left at that path when no
// build takes it.
std::shared_ptr<const PreviousRows> read_previous_rows(
    common::Database& previous, const std::optional<std::filesystem::path>& copy_to = std::nullopt);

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
  // The rows of the file `previous` reads, read ahead (read_previous_rows),
  // or none. Rows read from another file are not used, nor are none: the
  // build then reads them itself. Called at most once, on the calling
  // thread.
  std::function<std::shared_ptr<const PreviousRows>()> previous_rows = nullptr;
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
  // The caller takes the rows from the previous snapshot when every row the
  // build would write is that snapshot's own, in a snapshot holding more
  // than the syntax tables (a SCIP snapshot, whose file is no syntax
  // database to copy) that passed its check: the build then writes no
  // database and says so in its report.
  bool rows_may_stay_in_previous = false;
  // The database a full build writes is the one the caller publishes (after
  // adding its facts): its pages are then started on their way to the disk
  // while the build goes on, so that the sync before publication finds
  // little left to write. Never changes what the database holds.
  bool early_writeback = false;
  // The caller replaces the facts row (finalisation's INSERT OR REPLACE)
  // before anything reads the database: a page copy of the previous
  // snapshot whose rows all stay is then left as copied, its facts row with
  // it, where the build would open a transaction only to delete that row.
  bool facts_row_replaced_after = false;
};

// Writes db_path (replacing any file there) with one syntax_files row per
// manifest entry and the declarations of every extracted or reused file, all
// in one transaction. When every row would be the previous snapshot's own,
// in its order, and that snapshot holds the syntax tables alone with no SCIP
// flag set, the database is a page copy of it without its facts row (with
// it, under facts_row_replaced_after, when no row changes): the same rows,
// order and schema, at the cost of a file copy. With
// rows_may_stay_in_previous, such a build of a snapshot holding more than
// the syntax tables writes nothing (db_path stays absent).
SyntaxBuildReport build_orvello(const std::filesystem::path& db_path, const SourceManifest& manifest,
                                const BuildOptions& options);

}  // namespace trevik::orvello

template <>
struct std::hash<trevik::orvello::SyntaxBuildReport> {
  std::size_t operator()(const trevik::orvello::SyntaxBuildReport& r) const noexcept {
    return trevik::common::hash_values(r.counts, r.reused_files);
  }
};
