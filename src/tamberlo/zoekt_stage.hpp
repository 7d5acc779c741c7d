// The zoekt shard stage of an index run: pins the repository's name, runs
// zoekt-git-index into the shard folder, checks the indexer's coverage and
// sweeps the slug's stranded temporary shards. The shard-name rule itself is
// configuration's (interfaces/configuration.hpp).
//
// A build for a known HEAD records what the indexer read (configuration's
// shard_build_cache): the command, the program file, the git environment,
// the repository's own git settings, the slug's shard files as the indexer
// left them and the commit their head holds. The next build for the same
// HEAD with every one of those unchanged leaves the indexer out (and the
// name pin, a rewrite of the same settings): that indexer would keep every
// shard as it is. The name pin is also left out while the git environment
// and the repository's own settings are, byte for byte, what the last pin
// of the slug left (recorded beside). Settings that reach beyond the repository's own files
// (includes), replacement objects and grafts, a work tree whose ".git" is
// not a folder, and an indexer run that warned record nothing.
//
// Ownership: plain values in and out; nothing is kept after a call.
// Threads: no state; build_zoekt_shards_quietly may run beside the run's own
// thread, as it states.
// Errors: as each function states; the step runner's (run_step.hpp) and the
// git queries' (git_queries.hpp) errors propagate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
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
// The stand-in zoekt-git-index's own count of the files of HEAD it left out
// on purpose, from its last line "skipped N files: L over the size limit,
// B binary, U unreadable" (unreadable files are none of them); none when
// the output holds no such line (another indexer) or a count does not fit.
std::optional<SkippedOnPurpose> parse_skipped_report(std::string_view output);
// The size above which zoekt-git-index skips a file (its default).
inline constexpr std::int64_t ZOEKT_FILE_LIMIT = 2097152;
// One "warning: " line when the reported count falls short of `expected` by
// more than the files `skipped` on purpose; the line names those counts,
// and tells the files staged but not committed (`skipped.uncommitted`)
// apart from those left out for no known reason.
void warn_on_coverage_shortfall(const std::string& slug, std::int64_t expected, std::string_view output,
                                const SkippedOnPurpose& skipped = {});
// The same check for the count `indexed` (none: no warning).
void warn_on_coverage_shortfall(const std::string& slug, std::int64_t expected,
                                std::optional<std::int64_t> indexed, const SkippedOnPurpose& skipped = {});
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

// What the shard stage leaves to print: the counts the indexer reported (the
// recorded ones when the indexer was left out), for the coverage check.
struct ShardBuild {
  std::optional<std::int64_t> indexed{};
  // The files of HEAD the indexer left out on purpose, when it told them.
  std::optional<SkippedOnPurpose> skipped{};
  // The indexer was left out, its recorded inputs being unchanged.
  bool reused = false;
};

// The shard stage as above, without counting the tracked blobs and printing
// nothing: the coverage check is left to check_shard_coverage. With `head`
// (the commit the run indexes) the indexer is left out when its recorded
// inputs are unchanged, and a run of it records them. Safe to run on
// another thread than the run's (it touches no state of the run's and
// writes nothing to the streams). With `record_later`, the record of a run
// of the indexer is not written here but handed back as a step for the
// caller to take once it has the counts in hand (before anything else
// writes the slug's shards); it stays empty when there is nothing to record.
ShardBuild build_zoekt_shards_quietly(const std::filesystem::path& repo_path, const std::string& slug,
                                      const std::optional<std::filesystem::path>& root = std::nullopt,
                                      const std::optional<std::string>& head = std::nullopt,
                                      std::function<void()>* record_later = nullptr);

// The files skipped on purpose that the coverage check of `build` against
// `tracked` index entries needs, only when the indexer reported fewer files
// than that, else none. When the indexer told its own counts, they are
// taken with the binary files (as git judges them) among the index entries
// added since `head` (HEAD when none), unless they reach `tracked` alone. Else they are counted through git,
// which reads every tracked file; with `head` those counts are kept in
// shard_build_cache with what decides them (HEAD, the checksum git ends the
// index with, git's context as above) and taken from there while those stay
// the same. Prints nothing, so it may run beside the run's own thread, as
// build_zoekt_shards_quietly. The text files among those added entries are
// counted as uncommitted. `added`, when given and valid, is the count of the
// added files made ahead (files_added_since), taken instead of asking git
// here, its error raised here as git's would be; it is left untaken when the
// counts do not need it.
SkippedOnPurpose count_skipped_on_purpose(const std::filesystem::path& repo_path, const std::string& slug,
                                          const std::optional<std::filesystem::path>& root,
                                          const std::optional<std::string>& head, std::int64_t tracked,
                                          const ShardBuild& build,
                                          std::future<SkippedOnPurpose>* added = nullptr);

// The index entries added since `head`, files the indexer of `head`'s tree
// never saw: the binary ones (as git judges them) as `binary`, the others as
// `uncommitted`. A git query that fails counts nothing.
SkippedOnPurpose files_added_since(const std::filesystem::path& repo_path, const std::string& head);

// The file in shard_build_cache where count_skipped_on_purpose keeps the
// counts it made through git.
std::filesystem::path kept_coverage_counts(const std::string& slug, const std::optional<std::filesystem::path>& root);

// Whether a shard build of `slug` left a record of its indexer's inputs (see
// above) in which the indexer indexed, or told it skipped on purpose, fewer
// than `tracked` files: the next build most likely falls short again, and
// then counts the binary files added since HEAD. No record, or one that
// cannot be read, tells nothing (false).
bool shard_inputs_recorded_short(const std::string& slug, const std::optional<std::filesystem::path>& root,
                                 std::int64_t tracked);

// The coverage check of `build` against `tracked` index entries: the counts
// above, then warn_on_coverage_shortfall.
void check_shard_coverage(const std::filesystem::path& repo_path, const std::string& slug,
                          const std::optional<std::filesystem::path>& root,
                          const std::optional<std::string>& head, std::int64_t tracked,
                          const ShardBuild& build);

}  // namespace detail

}  // namespace trevik::tamberlo
