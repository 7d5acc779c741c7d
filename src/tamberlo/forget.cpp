/*
 * Deletes a repository's registry row and index data while holding its build lock. forget_repo
 * turns the typed text into a slug, takes the lock and drops the row; each of these steps can end
 * in a refusal before any index file is touched. Then come the graph data, the snapshots and the
 * search shards, where a failed delete throws, and last the caches, where it is ignored.
 * vanished_folder_message stands apart and only builds advice for a path that is gone.
 */
#include "tamberlo/forget.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/process.hpp"
#include "interfaces/graph.hpp"
#include "interfaces/registry.hpp"
#include "jobs/build_lock.hpp"
#include "jobs/launch_record.hpp"
#include "tamberlo/git_queries.hpp"
#include "tamberlo/publish.hpp"

namespace trevik::tamberlo {
namespace fs = std::filesystem;

namespace {

// Removes a directory tree; a missing one is no error.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) throw common::os_error(ec.value(), dir);
}

// The error code is filled and dropped, so a leftover cache doesn't stop the steps after it.
void remove_tree_best_effort(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

namespace detail {

// Collects the names first and unlinks afterwards, so the folder isn't changed while readdir walks
// it. Returns the shards this call deleted, in sorted order.
std::vector<fs::path> remove_zoekt_shards(std::string_view slug, const configuration::OptionalRoot& root) {
  const fs::path folder = configuration::zoekt_dir(root);
  std::vector<fs::path> shards;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return shards;  // missing, or not a directory
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type == DT_DIR || !configuration::is_zoekt_shard_name(slug, entry->d_name)) continue;
    shards.push_back(folder / entry->d_name);
  }
  ::closedir(dir);
  std::sort(shards.begin(), shards.end());
  std::vector<fs::path> removed;
  for (const auto& shard : shards) {
    if (::unlink(shard.c_str()) != 0) {
      // The shard vanished after the listing; that is no failure, but it isn't reported as removed
      // either.
      if (errno == ENOENT) continue;
      throw common::os_error(errno, shard);
    }
    removed.push_back(shard);
  }
  return removed;
}

// Git compares the value literally because of --fixed-value, so a zoekt.name set to something
// other than this slug stays. The command's result is not looked at.
void unpin_zoekt_repo_name(const fs::path& repo_path, const std::string& slug) {
  common::run_process(
      {"git", "-C", repo_path.string(), "config", "--unset", "--fixed-value", "zoekt.name", slug});
}

}  // namespace detail

ForgetResult forget_repo(std::string_view typed_slug) {
  std::string slug;
  try {
    slug = configuration::repo_slug(typed_slug);
  } catch (const configuration::InvalidValueError& e) {
    return {false, e.what(), ForgetRefusal::INVALID_SLUG};
  }
  // An optional lets the lock be taken inside the try block and still be held until the function
  // returns.
  std::optional<jobs::BuildLock> lock;
  try {
    lock.emplace(jobs::build_lock(slug));
  } catch (const jobs::BuildLockHeld& e) {
    return {false, e.what(), ForgetRefusal::LOCK_HELD};
  }

  const fs::path registry_path = configuration::registry_db();
  std::optional<registry::RegisteredRepo> row;
  bool existed = false;
  {
    registry::Registry reg(registry_path);
    // Read before the row is deleted, since its path is needed afterwards to find the git
    // configuration.
    row = reg.get(slug);
    existed = reg.forget(slug);
    reg.close();
  }
  if (!existed) return {false, "no such repo: " + slug, ForgetRefusal::NO_SUCH_REPO};

  if (row) detail::unpin_zoekt_repo_name(row->path, slug);
  {
    // Opens the same database file as the registry, whose handle was closed above.
    graph::GraphStore store(registry_path);
    store.forget_repo(slug);
    store.close();
  }
  const fs::path snapshots = configuration::index_dir(slug);
  remove_tree(snapshots);
  // The slug's own folder above its branch folder goes too when nothing
  // else is left in it.
  std::error_code ignored;
  // Removes only an empty folder; if something is left in it, the call fails into `ignored`.
  fs::remove(snapshots.parent_path(), ignored);
  detail::remove_zoekt_shards(slug);
  remove_tree_best_effort(configuration::lancedb_dir() / (slug + ".lance"));
  remove_tree_best_effort(configuration::swift_cache_dir(slug));
  remove_tree_best_effort(configuration::capture_stat_cache(slug));
  remove_tree_best_effort(detail::published_stat_record(slug, std::nullopt));
  remove_tree_best_effort(detail::kept_index_listing(slug, std::nullopt));
  remove_tree_best_effort(detail::kept_head(slug, std::nullopt));
  remove_tree_best_effort(configuration::scip_output_cache(slug));
  remove_tree_best_effort(configuration::shard_build_cache(slug));
  jobs::clear_job_files(slug);
  return {true, "forgot " + slug, ForgetRefusal::NONE};
}

std::optional<std::string> vanished_folder_message(const std::string& slug, const std::string& path) {
  std::error_code ec;
  // An error from the check, such as a denied permission, leaves the answer unknown and gives no
  // message; only a definite absence does.
  if (std::filesystem::exists(path, ec) || ec) return std::nullopt;
  return path + ", where " + slug + " was indexed, no longer exists: index it where it is now with " +
         "`trevik index NEWPATH --slug " + slug + "`, or remove it with `trevik forget " + slug + "`";
}

}  // namespace trevik::tamberlo
