// The configuration component as the system uses it: where trevik keeps its
// data, how a repository name becomes a slug, the fixed names the rest of the
// system shares, and the read-only connection to a repository's published
// snapshot. Implemented by src/components/configuration.
//
// Data directory: `root` when given, else $TREVIK_HOME, else ~/.trevik; a
// relative one is made absolute against the working directory. Its layout:
//   registry.db                        registry and graph tables (registry_db)
//   .zoekt/                            search shards (zoekt_dir)
//   scip/<PROJECT>/<slug>/<BRANCH>/    snapshot directory (index_dir)
//   locks/<slug>.lock                  build lock (index_lockfile)
//   launches/<slug>.json               launch record (index_launchfile)
//   logs/<slug>.log                    index log (index_log)
//   lancedb/                           vector tables (lancedb_dir)
//   cache/swift/<slug>/                Swift indexer cache (swift_cache_dir)
//   cache/capture/<slug>.stat          capture's stat cache (capture_stat_cache)
//   cache/scip/<slug>/                 the last SCIP output kept for reuse (scip_output_cache)
//   cache/zoekt/<slug>/                what the last shard build read (shard_build_cache)
//   shims/                             helper programs such as a newer bash (shim_dir)
//
// Every path function is a pure computation (nothing is created) and refuses,
// with InvalidValueError, a slug that repo_slug would not return unchanged, so
// no path built from a slug can leave its directory.
//
// Threads: every function may run on any thread (they read the environment,
// which the programs set before they start threads). A connection cache is
// thread-safe (see fennick::IndexConnectionCache).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "fennick/fennick.hpp"

namespace trevik::configuration {

// A name or setting that cannot be used (a name that yields no slug, a slug
// that breaks the slug rule, a port that is not a number).
TREVIK_DEFINE_ERROR(InvalidValueError, common::ValueError);

using OptionalRoot = std::optional<std::filesystem::path>;

// Pinned project and branch of every snapshot.
inline const std::string PROJECT = "local";
inline const std::string BRANCH = "main";

// Directory names never indexed or walked (exact, case-sensitive names).
inline const std::set<std::string, std::less<>> IGNORED_DIRS = {
    ".git", "node_modules", ".venv", "venv",        "__pycache__", "build",
    "dist", "target",       ".tox",  ".mypy_cache", ".idea",       ".gradle",
};

inline constexpr int DEFAULT_DASHBOARD_PORT = 6080;

std::filesystem::path data_dir(const OptionalRoot& root = std::nullopt);

// The slug of a repository name: lower-cased, every run of characters other
// than a-z, 0-9, ".", "_" and "-" replaced by one "-", then "-", "." and "_"
// stripped from both ends. Raises InvalidValueError when nothing is left or
// the slug is longer than common::MAX_SLUG_LENGTH.
std::string repo_slug(std::string_view name);

std::filesystem::path index_dir(std::string_view slug, const OptionalRoot& root = std::nullopt);
std::filesystem::path index_lockfile(std::string_view slug, const OptionalRoot& root = std::nullopt);
std::filesystem::path index_launchfile(std::string_view slug, const OptionalRoot& root = std::nullopt);
std::filesystem::path index_log(std::string_view slug, const OptionalRoot& root = std::nullopt);
std::filesystem::path swift_cache_dir(std::string_view slug);
std::filesystem::path capture_stat_cache(std::string_view slug, const OptionalRoot& root = std::nullopt);
std::filesystem::path scip_output_cache(std::string_view slug, const OptionalRoot& root = std::nullopt);
std::filesystem::path shard_build_cache(std::string_view slug, const OptionalRoot& root = std::nullopt);
std::filesystem::path shim_dir();
std::filesystem::path lancedb_dir(const OptionalRoot& root = std::nullopt);
// The registry and graph database, and the folder of the search shards.
std::filesystem::path registry_db(const OptionalRoot& root = std::nullopt);
std::filesystem::path zoekt_dir(const OptionalRoot& root = std::nullopt);

// Whether `name` is one of the slug's shard files in zoekt_dir: "<slug>_v"
// then the full rest matching [0-9]+\.[0-9]{5}\.zoekt. The temporary form
// adds one or more "." plus a run of letters and digits, then ".tmp". Never
// matches another slug's files ("api" vs "api_v2" or "api-gateway").
bool is_zoekt_shard_name(std::string_view slug, std::string_view name);
bool is_zoekt_temp_shard_name(std::string_view slug, std::string_view name);

// $TREVIK_DASHBOARD_PORT, else DEFAULT_DASHBOARD_PORT; InvalidValueError when
// the variable is not a port number (0 to 65535).
int dashboard_port();

// A new, empty connection cache for the data directory; its close_all()
// lets go of every connection it handed out.
std::unique_ptr<fennick::IndexConnectionCache> new_connection_cache();

// The read-only connection to the slug's published snapshot and the
// snapshot's metadata (none when unavailable), from or added to `cache`.
// Raises InvalidValueError for a slug that breaks the slug rule and
// fennick::IndexNotFoundError when nothing usable is published.
std::pair<fennick::SnapshotConnection, std::optional<fennick::IndexMetadata>> get_connection(
    fennick::IndexConnectionCache& cache, std::string_view slug);

}  // namespace trevik::configuration
