// Overview and repository rows: what the console shows of the installation
// and of each registered repository, and the storage each one occupies.
#include <filesystem>
#include <system_error>

#include "common/parallel.hpp"
#include "common/version.hpp"
#include "dashboard/repos_internal.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/mcp.hpp"
#include "interfaces/registry.hpp"
#include "query/service.hpp"

namespace trevik::dashboard {
namespace fs = std::filesystem;

// A lookup that fails for another reason, such as a denied directory, also yields false, because
// the error-code overload is used and its code ignored. The functions below ask this before they
// open the registry.
bool registry_exists() {
  std::error_code ec;
  return fs::exists(configuration::registry_db(), ec);
}

std::string installed_version() { return std::string(common::VERSION); }

// Walks the tree with error codes instead of exceptions, so a filesystem error gives a smaller
// figure rather than a failed request.
std::int64_t dir_bytes(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  std::int64_t total = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  // An error on opening or advancing the walk ends the loop, and the bytes counted up to then are
  // returned. Directories without read permission are stepped over by the option above and do not
  // end it.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // A file removed while the walk runs is simply not counted.
    if (it->is_regular_file(entry_ec)) {
      const auto size = it->file_size(entry_ec);
      // On failure file_size returns the largest unsigned value, so entry_ec has to be tested
      // before the size is added.
      if (!entry_ec) total += static_cast<std::int64_t>(size);
    }
  }
  return total;
}

// The SCIP index and the lance table have a path per slug and are measured whole, while the shards
// of all slugs share one directory and are picked out by file name. With 1000, 500 and 200 bytes
// the total is 1700.
common::JsonObject storage_sizes(const std::string& slug) {
  const std::int64_t scip = dir_bytes(configuration::index_dir(slug));
  std::int64_t zoekt = 0;
  const fs::path shards = configuration::zoekt_dir();
  std::error_code ec;
  // If the shard directory cannot be opened, ec is set, the loop body never runs and zoekt stays
  // 0.
  for (fs::directory_iterator it(shards, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Temporary shards count too, since they occupy disk space as finished ones do.
    if (!configuration::is_zoekt_shard_name(slug, name) &&
        !configuration::is_zoekt_temp_shard_name(slug, name))
      continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) zoekt += static_cast<std::int64_t>(size);
  }
  const std::int64_t lance = dir_bytes(configuration::lancedb_dir() / (slug + ".lance"));
  return {{"scip", scip}, {"zoekt", zoekt}, {"lance", lance}, {"total", scip + zoekt + lance}};
}

// A missing database and a missing row give the same 404, so callers need not tell them apart.
registry::RegisteredRepo repo_entry_or_404(const std::string& slug) {
  if (!registry_exists()) throw DashboardError(404, "no such repo: " + slug);
  registry::Registry registry(configuration::registry_db());
  std::optional<registry::RegisteredRepo> row;
  try {
    row = registry.get(slug);
  } catch (...) {
    // The registry is closed on both ways out: here before the exception goes on, and below before
    // the row is examined.
    registry.close();
    throw;
  }
  registry.close();
  if (!row) throw DashboardError(404, "no such repo: " + slug);
  return *row;
}

common::JsonObject repo_row(const registry::RegisteredRepo& entry) {
  // These defaults hold when the status lookup throws: freshness goes out as null, and
  // indexing_fields below is told the repository is not indexed.
  bool indexed = false;
  common::JsonValue freshness;
  try {
    const query::IndexStatus status = mcp::service().get_index_status(entry.slug, entry.path);
    indexed = status.indexed;
    const query::FreshnessSnapshot& snapshot = status.freshness;
    freshness = common::JsonObject{{"commit", snapshot.commit},
                                   {"freshness", std::string(models::to_string(snapshot.freshness))},
                                   {"stale", snapshot.stale},
                                   {"generation", snapshot.generation}};
  } catch (const std::exception&) {
    // No readable snapshot: the row shows the repository without freshness.
  }
  common::JsonValue indexing;
  try {
    // Only the "indexing" value is taken from the returned fields; without such a key the row
    // shows null.
    for (auto& [key, value] : mcp::indexing_fields(entry.slug, indexed)) {
      if (key == "indexing") indexing = value;
    }
  } catch (const std::exception&) {
    // An unreadable launch record: the row shows no run in progress.
  }
  common::JsonValue semantic_at;
  if (entry.semantic_indexed_at) semantic_at = common::format_iso8601(*entry.semantic_indexed_at);
  // The main language falls back to the registered language when none is recorded. The storage
  // figures are measured afresh for each row, so building one costs a walk over that repository's
  // index files.
  return {{"slug", entry.slug},
          {"path", entry.path},
          {"language", entry.language},
          {"mainLanguage", entry.main_language ? *entry.main_language : entry.language},
          {"status", entry.status},
          {"scipState", entry.scip_state},
          {"scipEnabled", entry.scip_enabled},
          {"semanticIndexedAt", semantic_at},
          {"semanticDeclined", entry.semantic_declined},
          {"lastIndexed", common::format_iso8601(entry.last_indexed)},
          {"freshness", freshness},
          {"indexing", indexing},
          {"recovery", registry::recovery_for(entry)},
          {"storageBytes", storage_sizes(entry.slug)}};
}

namespace handlers {

ApiAnswer overview(const QueryMap&, const nlohmann::json&) {
  common::JsonValue zoekt_base;
  if (auto base = mcp::zoekt_base_url_or_none()) zoekt_base = *base;
  // Index 0 is the state of a value never assigned, so zoekt counts as running exactly when a base
  // URL was found above.
  const bool running = zoekt_base.variant().index() != 0;
  const fs::path data = configuration::data_dir();
  // Measures the whole directories, whichever repository the files belong to, so the figure need
  // not equal the sum of the rows' storage totals.
  const std::int64_t disk =
      dir_bytes(data / "scip") + dir_bytes(configuration::zoekt_dir(data)) + dir_bytes(data / "lancedb");
  std::int64_t count = 0;
  // Without a database the count stays 0 and the overview still answers 200.
  if (registry_exists()) {
    registry::Registry registry(configuration::registry_db(data));
    try {
      count = static_cast<std::int64_t>(registry.list().size());
    } catch (...) {
      registry.close();
      throw;
    }
    registry.close();
  }
  return {200,
          {{"version", installed_version()},
           {"dataDir", data.string()},
           {"zoektBase", zoekt_base},
           {"zoektRunning", running},
           {"repos", count},
           {"diskBytes", disk}}};
}

ApiAnswer repos(const QueryMap&, const nlohmann::json&) {
  if (!registry_exists()) return {200, {{"repos", common::JsonArray{}}}};
  std::vector<registry::RegisteredRepo> entries;
  {
    registry::Registry registry(configuration::registry_db());
    try {
      // The rows are copied out and the registry closed before the threads start, so they work on
      // entries alone and share no registry connection through this function.
      entries = registry.list();
    } catch (...) {
      registry.close();
      throw;
    }
    registry.close();
  }
  // Each row asks git for its working tree's HEAD: the rows are built on
  // several threads, in registry order.
  common::JsonArray rows(entries.size());
  // The array already has its full size, so a thread assigns only the slots of its own range and
  // needs no lock, and the order follows entries whichever thread ends first. With 10 entries in
  // two slices, one could fill 0 to 4 and the other 5 to 9.
  common::run_slices(entries.size(), common::worker_count(entries.size()),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) rows[i] = repo_row(entries[i]);
                     });
  return {200, {{"repos", std::move(rows)}}};
}

}  // namespace handlers
}  // namespace trevik::dashboard
