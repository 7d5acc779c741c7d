// The git queries of an index run. Each runs `git -C <repo_path> ...` with the
// process's own environment and /dev/null as standard input; only the exit
// status decides success. Path listings stay bytes, split on NUL.
//
// Ownership: plain values in and out; nothing is kept after a call.
// Threads: no state, so any thread may call any of them.
// Errors: as each function states (errors.hpp); a missing git, or one that
// cannot be started, raises common::ProcessStartError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvello/capture.hpp"
#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {

// Raises NotAGitRepositoryError when `repo_path` is not inside a git work
// tree, names a bare repository (which has no working tree to index), lies
// in a repository's git folder (.git, whose files are no sources) or is a
// folder below the top of a work tree (the message names the top). A
// missing git raises common::ProcessStartError.
void ensure_git_repo(const std::filesystem::path& repo_path);

// ensure_git_repo, then raises IndexingError "<path> has no commits yet (git
// rev-parse HEAD: <stderr>)" when HEAD names no commit: the checks an index
// run makes first, for a caller that starts the run in another process and
// wants to refuse at once what that run would fail on.
void ensure_indexable_repo(const std::filesystem::path& repo_path);

namespace detail {

// Appends `field` ended by a NUL, so that no two lists of fields run together.
void put_field(std::string& out, std::string_view field);

// The git environment (the GIT_ variables) and the repository's own settings
// as bytes, or none when they cannot vouch for what git sees: ".git" is not a
// folder, the settings include other files, or replacement objects or grafts
// may make a commit id stand for other content.
std::optional<std::string> git_context(const std::filesystem::path& repo_path);

// The full commit id of HEAD. Raises NotAGitRepositoryError (from the work
// tree check) or IndexingError "<path> has no commits yet (git rev-parse
// HEAD: <stderr>)".
std::string git_head(const std::filesystem::path& repo_path);

// HEAD's commit as git_head gives it, without git where the branch's own
// file names it and the repository's files plainly make the folder the top
// of a work tree git takes for its own and not bare (no GIT_ variable, a
// ".git" folder of the user's with plain settings), or while the files that
// decide whether git answers (the repository's HEAD, its settings and git's
// environment) are as they were when git last answered: then the commit is
// the one the branch's own file names, as git reads it, or else (a detached
// HEAD, a branch in the packed references) the one git named, kept in
// `kept` with the branch's file and the packed references as they were.
// Otherwise git is asked, and its answer kept there for the next run.
std::string kept_git_head(const std::filesystem::path& repo_path, const std::filesystem::path& kept);

// Where a slug's runs keep HEAD's commit.
std::filesystem::path kept_head(const std::string& slug, const std::optional<std::filesystem::path>& root);

// The id of the tree `commit` names, or none when git cannot tell it.
std::optional<std::string> git_tree_of(const std::filesystem::path& repo_path, const std::string& commit);
// The index entries (git ls-files --stage -z) in index order, every stage of
// a conflicted path apart, paths as raw bytes: the one listing the language
// survey (every entry's path), the capture (stage 0) and the shard stage's
// count read. Raises NotAGitRepositoryError "<path> is not a git repository
// (git ls-files: <stderr>)".
std::vector<orvello::IndexEntry> git_index_entries(const std::filesystem::path& repo_path);
// The listing git_index_entries parses, as git wrote it. Raises as it does.
std::string git_index_listing(const std::filesystem::path& repo_path);
// The index entries as git_index_entries gives them, read from the index
// file without git, with the checksum the file ends with; none when that
// read cannot stand for git's listing, and git is then to be asked: git's
// environment names another git folder, work tree, index or settings, the
// repository's settings cannot vouch (git_context) or name a work tree
// elsewhere, or the file is not one orvello::read_index_file reads. The
// caller has had HEAD from kept_git_head first, which vouches that
// git takes the folder for a work tree that is not bare and its own.
std::optional<orvello::IndexFile> read_index_without_git(const std::filesystem::path& repo_path);
// Where an index run keeps the listing of the index it last listed.
std::filesystem::path kept_index_listing(const std::string& slug,
                                         const std::optional<std::filesystem::path>& root);
// The number of index entries that are not submodules (gitlinks).
std::int64_t count_tracked_blobs(const std::vector<orvello::IndexEntry>& entries);
// count_tracked_blobs of a listing made now. Raises NotAGitRepositoryError.
std::int64_t tracked_blob_count(const std::filesystem::path& repo_path);

// Tracked files the shard indexer leaves out on purpose.
struct SkippedOnPurpose {
  std::int64_t binary = 0;      // binary content, as git judges it
  std::int64_t over_limit = 0;  // blobs of HEAD larger than the size limit
  // Text files added to the index since HEAD: the indexer reads HEAD's tree,
  // so they are searchable once committed.
  std::int64_t uncommitted = 0;
  bool operator==(const SkippedOnPurpose&) const = default;
};
// The counts for the repository at `repo_path` with files over
// `size_limit` bytes skipped; a git query that fails counts nothing.
SkippedOnPurpose skipped_on_purpose(const std::filesystem::path& repo_path, std::int64_t size_limit);

}  // namespace detail

}  // namespace trevik::tamberlo
