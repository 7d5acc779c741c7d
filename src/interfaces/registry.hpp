// The registry: one row per indexed repository, kept in the SQLite database
// "registry.db" of the data directory. It records the outcome of the last
// index run (status, reason, origin, output of the failing step), the SCIP
// stage record, and the per-repository choices that later runs reuse.
//
// The database is opened in WAL mode with a busy time-out, so index runs,
// commands and dashboard requests of several processes can open it at once.
// Every write runs in its own immediate transaction.
//
// Implemented by src/components/registry. Threads: a Registry is one
// connection; use it from one thread at a time (each thread, like each
// request of the dashboard, opens its own Registry; several Registry objects
// of one file, in one process or many, may be used at once). Errors:
// RegistryError as described; common::SqliteError for a database that cannot
// be opened or written; common::OSError when the folder cannot be created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"

namespace trevik::registry {

// A registry handle used after close(), a stored value that cannot be read, or
// a row refused before it is written (a slug that breaks the slug rule, text
// that is not UTF-8).
TREVIK_DEFINE_ERROR(RegistryError, common::Error);

// Run statuses.
inline constexpr char INDEXING_STATUS[] = "indexing";
inline constexpr char INDEXED_STATUS[] = "indexed";
inline constexpr char PARTIAL_STATUS[] = "partial";
inline constexpr char DEGRADED_STATUS[] = "degraded";
inline constexpr char FAILED_STATUS[] = "failed";
// Written by older versions; shown like a degraded status.
inline constexpr char SEARCH_ONLY_STATUS[] = "search-only";

// SCIP stage states.
inline constexpr char SCIP_AVAILABLE[] = "available";
inline constexpr char SCIP_FAILED[] = "failed";
inline constexpr char SCIP_UNAVAILABLE[] = "unavailable";
inline constexpr char SCIP_UNSUPPORTED[] = "unsupported";
inline constexpr char SCIP_DISABLED[] = "disabled";

// Origins of a status: a run that failed and was recorded by record_failure,
// and a run published without its enabled SCIP stage.
inline constexpr char ORIGIN_FAILED_HARD[] = "failed-hard";
inline constexpr char ORIGIN_SCIP_DEGRADED[] = "scip-degraded";

// Language of a repository without a SCIP language.
inline constexpr char UNKNOWN_LANGUAGE[] = "unknown";

// Milliseconds a connection waits for another process's write lock.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// The SCIP stage record of a run. The failure fields are set for a failed or
// unavailable attempt only.
struct ScipStageFields {
  std::string state{};
  std::optional<std::string> failure_reason{};
  std::optional<std::string> failure_stderr{};
  std::optional<std::string> failed_at_sha{};
  bool operator==(const ScipStageFields&) const = default;
};

// One registry row.
struct RegisteredRepo {
  std::string slug{};
  std::string path{};
  std::string language{};
  std::string status{};
  std::optional<std::string> commit_sha{};
  // Time of the last upsert or recorded failure (UTC).
  common::TimePoint last_indexed{};
  // Time of the last successful semantic stage.
  std::optional<common::TimePoint> semantic_indexed_at{};
  bool scip_enabled = true;
  bool semantic_declined = false;
  std::vector<std::string> semantic_include{};
  std::optional<std::string> scheme_override{};
  std::optional<std::string> language_override{};
  // SCIP stage record.
  std::optional<std::string> scip_state{};
  std::optional<std::string> scip_failure_reason{};
  std::optional<std::string> scip_failure_stderr{};
  std::optional<std::string> scip_failed_at_sha{};
  // Why the row has its status: an ORIGIN_* constant, the one-line reason and
  // the complete text (the output of the failing step).
  std::optional<std::string> status_origin{};
  std::optional<std::string> status_reason{};
  std::optional<std::string> status_stderr{};
  // Number of git-tracked blobs at the indexed commit.
  std::optional<std::int64_t> tracked_files{};
  // The language most of the tracked source files are written in (apart
  // from the SCIP language in `language`); none before the first run that
  // surveyed it.
  std::optional<std::string> main_language{};
  bool operator==(const RegisteredRepo&) const = default;
};

// The by-name arguments of Registry::upsert; omitted ones take these values.
struct UpsertOptions {
  std::optional<std::string> scheme_override{};
  std::vector<std::string> semantic_include{};
  std::optional<std::string> language_override{};
  bool scip_enabled = true;
  std::optional<std::string> status_reason{};
  // None keeps the stored SCIP stage record.
  std::optional<ScipStageFields> scip_stage{};
  // Written in the same transaction, as mark_main_language,
  // mark_tracked_files and mark_semantic_indexed would; none (false) keeps
  // the stored value.
  std::optional<std::string> main_language{};
  std::optional<std::int64_t> tracked_files{};
  bool semantic_indexed = false;
  // False commits without waiting for the disk: the row is seen at once by
  // every connection and survives the process being killed, but a power
  // loss before the next commit that waits (any other write of this
  // registry) may take it back to what it was. The registry stays
  // consistent either way.
  bool wait_for_disk = true;
};

class Registry {
 public:
  // Opens (creating the file, its parent directories and the schema when
  // missing) the registry database at `path`.
  explicit Registry(const std::filesystem::path& path);
  // Opens the registry at `path` for reading only: a read-only connection
  // that never checkpoints nor removes the WAL files, so commands that only
  // read (list, status) write nothing but the WAL and shared-memory files
  // SQLite needs to read, which stay for the next reader. It sees every
  // committed write of a concurrent index run and does not hold it up. A
  // missing file or an older schema is opened as the constructor opens it
  // (created or upgraded; that handle may write); writes through a
  // read-only handle raise common::SqliteError.
  static Registry open_for_reading(const std::filesystem::path& path);
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  // The row of `slug`, or none.
  std::optional<RegisteredRepo> get(std::string_view slug);
  // Every row, ordered by slug.
  std::vector<RegisteredRepo> list();

  // Creates or replaces the row of `slug` with these values and stamps
  // `last_indexed` with the current time. The status origin and output are
  // cleared, except for a degraded status, whose origin is
  // ORIGIN_SCIP_DEGRADED and whose output is the SCIP stage's failure output.
  // The semantic stamp, the decline flag, the tracked-file count and the
  // main language are kept unless `options` sets them. A slug that breaks the
  // slug rule (common::is_valid_slug), or any text (path, names, reasons,
  // outputs, a semantic include prefix) that is not UTF-8, raises
  // RegistryError and writes nothing.
  void upsert(std::string_view slug, std::string_view path, std::string_view language,
              const std::optional<std::string>& commit, std::string_view status,
              const UpsertOptions& options = {});
  // Stores the number of git-tracked blobs of a registered slug.
  void mark_tracked_files(std::string_view slug, std::int64_t count);
  // Stores the main language of a registered slug (kept by upsert and
  // record_failure); text that is not UTF-8 raises RegistryError.
  void mark_main_language(std::string_view slug, std::string_view language);
  // Stamps the time of the last successful semantic stage.
  void mark_semantic_indexed(std::string_view slug);
  void set_semantic_declined(std::string_view slug, bool declined);
  // Marks the row failed with `origin`, the one-line `reason` and the full
  // `text`, stores `path` and `language` and stamps `last_indexed`; creates
  // the row when the slug has none. Choices and the SCIP stage record stay.
  // Refuses a slug and text as upsert does.
  void record_failure(std::string_view slug, std::string_view path, std::string_view language,
                      std::string_view origin, std::string_view reason, std::string_view text);
  // Deletes the row; true when there was one.
  bool forget(std::string_view slug);

  void close();

 private:
  explicit Registry(common::Database db) : db_(std::move(db)) {}
  common::Database& db();
  common::Database db_;
};

// A new registry made under another name and then moved into place: what
// opening a missing registry does, without waiting for the disk at each of
// its steps. create_registry_file writes, at `path` (a name of the
// caller's alone; a file left there and its journal files are removed
// first), a registry database with its tables, complete in that one file,
// and forces it to stable storage once; install_registry_file then gives
// it the name `registry` unless a registry is there already (made
// meanwhile by another process, which then stays) or a journal or WAL
// lies at that name (which the open creating the registry discards), and
// removes `prepared` either way. Both raise common::OSError and common::SqliteError; a failed
// creation may leave a file at `path`.
void create_registry_file(const std::filesystem::path& path);
void install_registry_file(const std::filesystem::path& prepared, const std::filesystem::path& registry);

// Short name of where a row's status comes from: the stored origin, else
// one derived from the status ("failed-hard", "scip-degraded",
// "legacy-search-only", "interrupted-or-running", ...).
std::string origin_of(const RegisteredRepo& row);
// What the user can do about the row's status, or none when nothing is
// needed.
std::optional<std::string> recovery_for(const RegisteredRepo& row);

}  // namespace trevik::registry
