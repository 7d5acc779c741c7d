// One index run: index_repo takes a git repository to a published, immutable
// navigation snapshot, its zoekt shard and its registry record.
//
// Under the slug's build lock, on the calling thread, it reads HEAD, checks
// that slug and path belong together, resolves the persisted choices, then
// in a private scratch directory ("trevik-index-*" in the temporary folder)
// captures the tracked sources, builds the syntax baseline (reusing the
// previous snapshot's rows of unchanged files), attempts the optional SCIP
// enrichment, rebuilds the zoekt shard, runs the optional semantic stage,
// re-validates the sources, finalises the snapshot database and the package
// graph edges, and publishes the snapshot atomically. It then records the
// outcome in the registry, prints at most one notice on stderr and retires
// superseded snapshots. A degraded or partial run is a success.
//
// Resources: the build lock, the registry handle, the scratch directory, the
// previous snapshot's connection, the finalisation and graph connections are
// all scoped and released on every path, an interrupt included.
//
// Threads: the zoekt shard build runs on a thread of its own beside the
// capture, the syntax build and the SCIP attempt (it reads only git's HEAD
// tree); the run takes its outcome at the stage's place in the order above,
// so what is published, recorded and printed, and which error wins when two
// stages fail, are those of the sequential order. The shard files
// themselves may be replaced before an earlier stage fails. Every thread
// and child of a run has ended when index_repo returns or raises. Runs of
// different slugs may proceed at once in other threads or processes.
//
// Errors: before the scratch directory exists they keep their own type
// (configuration::InvalidValueError, jobs::BuildLockHeld,
// NotAGitRepositoryError, IndexingError from reading HEAD or an ownership
// check, UnsupportedLanguageError for a stale persisted language, registry
// errors); from the scratch directory on, every failure is recorded as a
// failed run and raised as IndexingError chained to its cause. A
// common::Interrupted passes through unrecorded, after the clean-ups.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::tamberlo {

struct IndexOptions {
  // The slug to publish under; none or empty: derived from the directory name.
  std::optional<std::string> slug = std::nullopt;
  // Data-root override; none: the configured data directory.
  std::optional<std::filesystem::path> root = std::nullopt;
  // Explicit choices; none keeps the persisted one.
  std::optional<std::string> scheme = std::nullopt;
  std::optional<std::vector<std::string>> semantic_include = std::nullopt;
  std::optional<std::string> language = std::nullopt;
  std::optional<bool> scip = std::nullopt;
  // Run the semantic stage in this run (never persisted).
  bool semantic = true;
  // Only for the watch command's debounced reindex.
  bool watch = false;
  // Progress hook: called as each stage starts, with its label and 0 of 0,
  // and in the syntax build after each file, with the files done of the
  // files to parse or reuse. Never changes what the run does.
  std::function<void(std::string_view stage, std::int64_t done, std::int64_t total)> on_progress = nullptr;
  // Measurement hook: called after each stage with its name and duration.
  // Never changes what the run does.
  std::function<void(std::string_view stage, std::chrono::duration<double> seconds)> on_stage = nullptr;
};

// Indexes the repository at `repo_path` (absolute or relative; symbolic
// links resolved) and returns the slug it was published under.
std::string index_repo(const std::filesystem::path& repo_path, const IndexOptions& options = {});

namespace detail {

// The run's body while the build lock is held: `repo_path` resolved, `slug`
// normalised.
std::string index_repo_locked(const std::filesystem::path& repo_path, const std::string& slug,
                              const IndexOptions& options);

// The absolute form of `path` with existing symbolic links resolved, "." and
// ".." removed and no trailing separator; a missing path is no error.
std::filesystem::path resolve_repo_path(const std::filesystem::path& path);

}  // namespace detail
}  // namespace trevik::tamberlo
