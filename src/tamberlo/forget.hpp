// Forgetting a repository: its registry row, the zoekt name pinned in its
// git configuration, its package-graph rows, its published snapshots, its
// zoekt shards, its vector table, its Swift build cache, and its launch
// record and index log, all removed while the repository's build lock is
// held, so no index run of the same slug can publish meanwhile. The lock file
// itself stays.
//
// forget_repo never prints: it returns the outcome, and the caller (the
// `forget` subcommand, the dashboard's forget action) shows it.
//
// Ownership: the registry and the graph store are opened for their step and
// closed at its end; nothing lasts between calls.
// Threads: any thread; forgets of one slug exclude each other (and every
// index run of it) through the build lock, across processes.
// Errors: the three refusals (a rejected slug, a held lock, no registry row)
// come back as a result. Any other failure raises after the lock is released:
// registry, graph and SQLite errors unchanged, common::OSError when the
// snapshot directory or a shard cannot be removed (a shard already gone is no
// error), common::ProcessStartError when git cannot be started. The vector
// table, the Swift cache and the job files are removed best effort.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/configuration.hpp"

namespace trevik::tamberlo {

// Why a forget was refused.
enum class ForgetRefusal {
  NONE,          // it ran to its end
  INVALID_SLUG,  // the slug text was rejected
  LOCK_HELD,     // another process holds the build lock
  NO_SUCH_REPO,  // the registry has no row for the slug
};

struct ForgetResult {
  bool ok = false;
  // "forgot <slug>", or the refusal's message.
  std::string message{};
  ForgetRefusal refusal = ForgetRefusal::NONE;
  bool operator==(const ForgetResult&) const = default;
};

// Forgets the repository `slug` (as typed; it is normalised first) of the
// default data directory.
ForgetResult forget_repo(std::string_view slug);

// For a registered repository whose folder `path` no longer exists (moved or
// removed since it was indexed): the sentence that says so and how to follow
// the move or drop the repository. None while the folder exists, or when it
// cannot be told.
std::optional<std::string> vanished_folder_message(const std::string& slug, const std::string& path);

namespace detail {
// Removes the shards of `slug` from the ".zoekt" folder of data_dir(root)
// and returns their paths, sorted. A missing folder gives an empty list.
std::vector<std::filesystem::path> remove_zoekt_shards(
    std::string_view slug, const configuration::OptionalRoot& root = std::nullopt);
// `git -C <repo_path> config --unset --fixed-value zoekt.name <slug>`: the
// pin goes only while it names `slug`, so forgetting a slug never unpins
// another slug's repository that shares the settings (a linked work tree,
// or the repository around a folder indexed before such folders were
// refused). Its exit status is ignored.
void unpin_zoekt_repo_name(const std::filesystem::path& repo_path, const std::string& slug);
}  // namespace detail

}  // namespace trevik::tamberlo
