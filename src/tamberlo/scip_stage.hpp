// The SCIP enrichment attempt of an index run: the indexer, then the
// converter, each a child process in the repository, with the last available
// output kept for reuse; and the reading of a failure's text into a reason.
//
// Ownership: the attempt writes only into the scratch folder and the reuse
// folder it is given; a borrowed database handle is read, never closed.
// Threads: no state, so any thread may make an attempt; an index run makes
// one, on its own thread.
// Errors: every expected failure comes back as a failed or unavailable
// attempt; SQLite errors, common::ProcessStartError and common::OSError of
// the scratch folder propagate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {

// The outcome of one SCIP attempt. "available": db_path is the converter's
// database, reason and stderr none. "failed" / "unavailable": db_path none,
// reason a non-empty line, stderr the complete failure text. kept_key is the
// key under which the available output is kept for reuse (it was taken from
// there, or kept there after the indexer ran); none when it is not kept.
struct ScipAttempt {
  std::string state{};
  std::optional<std::string> reason{};
  std::optional<std::string> stderr_text{};
  std::optional<std::filesystem::path> db_path{};
  std::optional<std::string> kept_key{};
  bool operator==(const ScipAttempt&) const = default;
};

// Whether a snapshot database with the converter's tables has rows in both
// `chunks` and `mentions`. A missing table raises common::SqliteError.
bool index_has_navigation_data(common::Database& conn);

namespace detail {

// What lets an attempt take the converted output of an earlier one instead
// of running the indexer: the folder that keeps the last available output
// with its key, and the parts of the key the attempt cannot find itself.
// The key is HEAD's tree id, the capture's source digest, the language, the
// indexer's command and environment, the indexer's version and the
// converter's version; any change of one runs the indexer again. The folder
// holds "index.db" (the converter's database as it came out) and "key"
// (written after it, so a half-stored output is never taken); a damaged
// folder is a miss. It may also hold "published": the key, the file name of
// the snapshot a run published from that output and the identity of the
// program that finished it (see copy_finished_snapshot); it is removed
// before the output is replaced.
// The indexer's version is found without starting it when the command on
// PATH resolves (through links) to a script run by node ("#!/usr/bin/env
// node" or "#!/.../node") inside a package (the nearest folder above it with
// a package.json) of an npm-installed tree (the nearest node_modules folder
// above the package that holds npm's record of the tree,
// .package-lock.json). Then the version is the digest of the script's bytes,
// of the package's package.json and of that record, with node's path and
// file identity (device, inode, size and times). This is sound for a program
// that loads its code from its own tree, as an npm-installed program does:
// its `--version` answer comes from that code; npm changes the tree's code
// only by installing, updating or removing packages, each of which rewrites
// the record with other versions or integrity hashes, and an upgrade of the
// indexer's own package also rewrites its package.json. Being digests of
// contents, not times, these cannot miss a change made while a run reads
// them. Node is in the key only to be strict: its upgrade runs the indexer
// again, although the answer would not change. Any other command (a binary,
// a shell wrapper, a package outside an npm tree, or an indexer given an
// environment of its own) is asked for its `--version` output on every
// attempt, the one fact that names what it runs; one that cannot answer is
// never reused.
struct ScipReuse {
  std::filesystem::path dir;
  std::string tree;
  std::string source_hash;
};

// Gates, the language's indexer into <scratch>/index.scip and
// `scip expt-convert` into <scratch>/index.db, both run in `repo_path`.
// Every expected failure comes back as a failed or unavailable attempt;
// other errors propagate. `language` must be a key of INDEXER_BY_LANGUAGE.
// With `reuse`, an output kept under an equal key is copied to
// <scratch>/index.db in place of both steps, and an available output is kept
// for the next attempt; keeping or taking it never fails the attempt.
ScipAttempt attempt_scip(const std::filesystem::path& repo_path, const std::string& language,
                         const std::optional<std::string>& scheme, const std::string& slug,
                         const std::filesystem::path& scratch, const ScipReuse* reuse = nullptr);
// Records in the reuse folder `dir` that the snapshot `versioned_name` was
// finished by this program from the output kept under `key`. Best effort:
// a record that cannot be written only costs the next run its shortcut.
void record_published_snapshot(const std::filesystem::path& dir, const std::string& key,
                               const std::string& versioned_name);

// Copies the previous snapshot `previous_db` to `target` (a new file) when
// it can stand for the snapshot this run would finish from the output taken
// under `key` and the syntax database `syntax_db` (none: the syntax build
// found every row to be the previous snapshot's own): the reuse folder
// `dir` records it as finished by this program (the same executable file)
// from the output under that key, it has the current format, SCIP state
// "available" and exactly the syntax rows of `syntax_db`, and its copy
// passes SQLite's quick check (taken as passed when `previous_checked`: the
// caller found `previous_db` passing it, and a published file is never
// written again, so its copy holds the bytes that passed). Its derived facts then hold for this run
// too; only the run's own facts need writing (orvello::restamp_snapshot).
// False, with nothing left at `target`, when any of this does not hold or
// a step fails (the run then finishes its snapshot the long way, which
// meets any lasting fault itself).
bool copy_finished_snapshot(const std::filesystem::path& dir, const std::string& key,
                            const std::filesystem::path& previous_db,
                            const std::optional<std::filesystem::path>& syntax_db,
                            const std::filesystem::path& target, bool previous_checked = false);

// An attempt in `state` with `text` as stderr and failure_reason_line of it
// as reason (else `fallback_reason` when non-empty, else the state).
ScipAttempt attempt_from_text(const std::string& text, const std::string& state,
                              const std::optional<std::string>& fallback_reason = std::nullopt);
// attempt_from_text of the error's message with its type name as fallback.
ScipAttempt attempt_from_exception(const common::Error& error, const std::string& state);

}  // namespace detail

}  // namespace trevik::tamberlo
