// The zoekt shard stage of an index run: pins the repository's name, runs
// zoekt-git-index into the shard folder, checks the indexer's coverage and
// sweeps the slug's stranded temporary shards. The shard-name rule itself is
// configuration's (interfaces/configuration.hpp).
//
// Ownership: plain values in and out; nothing is kept after a call.
// Threads: no state; build_zoekt_shards_quietly may run beside the run's own
// thread, as it states.
// Errors: as each function states; the step runner's (run_step.hpp) and the
// git queries' (git_queries.hpp) errors propagate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlo/git_queries.hpp"

namespace trevik::tamberlo {

namespace detail {

// git -C <repo> config zoekt.name <slug>, as the step "git config zoekt.name".
void pin_zoekt_repo_name(const std::filesystem::path& repo_path, const std::string& slug);
// zoekt-git-index -index <dir> -incremental=false -submodules=false <repo>.
std::vector<std::string> zoekt_index_cmd(const std::filesystem::path& zoekt_dir,
                                         const std::filesystem::path& repo_path);
// The number in the first "attempting to index N total files", or none
// (also when it does not fit in 64 bits).
std::optional<std::int64_t> parse_indexed_file_count(std::string_view output);
// The size above which zoekt-git-index skips a file (its default).
inline constexpr std::int64_t ZOEKT_FILE_LIMIT = 2097152;
// One "warning: " line when the reported count falls short of `expected` by
// more than the files `skipped` on purpose; the line names those counts.
void warn_on_coverage_shortfall(const std::string& slug, std::int64_t expected, std::string_view output,
                                const SkippedOnPurpose& skipped = {});
// Deletes the slug's stranded temporary shards in <data_dir(root)>/.zoekt
// and returns the deleted paths in order; deletion errors are skipped.
std::vector<std::filesystem::path> sweep_zoekt_tmp_orphans(
    const std::string& slug, const std::optional<std::filesystem::path>& root = std::nullopt);

// The shard stage of an index run, in order: creates <data_dir(root)>/.zoekt
// with its ancestors, pins the name, counts the tracked blobs, runs
// zoekt-git-index in the repository, checks the coverage and sweeps the
// slug's stranded temporary shards. Returns the tracked blob count. Raises
// common::OSError when the folder cannot be made, and the step runner's and
// git queries' errors.
std::int64_t build_zoekt_shards(const std::filesystem::path& repo_path, const std::string& slug,
                                const std::optional<std::filesystem::path>& root = std::nullopt);

// What the shard stage leaves to print: the expected count, the indexer's
// standard error and, when the indexer reported fewer files, the files it
// skips on purpose, for the coverage check.
struct ShardBuild {
  std::int64_t tracked = 0;
  std::string indexer_stderr{};
  SkippedOnPurpose skipped{};
};

// The shard stage as above, printing nothing: the coverage check is left to
// ShardBuild's holder. Safe to run on another thread than the run's (it
// touches no state of the run's and writes nothing to the streams).
ShardBuild build_zoekt_shards_quietly(const std::filesystem::path& repo_path, const std::string& slug,
                                      const std::optional<std::filesystem::path>& root = std::nullopt);

}  // namespace detail

}  // namespace trevik::tamberlo
