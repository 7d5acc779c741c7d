// What zoekt-git-index reads of a `git ls-tree -r -z --full-tree` listing:
// the blobs it lists and, when the listing also shows the trees (-t), the id
// of the root tree it walked, so that a listing taken while HEAD was read
// elsewhere can be matched with the commit's own tree.
//
// Errors: none; a listing that cannot be read back gives no root tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::zoekt {

struct TreeEntry {
  std::string oid;
  std::string path;
  std::size_t size = 0;  // once learnt
};

// The blobs of `listing`, in its order; trees and gitlinks are left out.
std::vector<TreeEntry> listed_blobs(std::string_view listing);

// The id git gives the tree whose entries are the top-level entries of
// `listing` (those whose path holds no "/"), in its order, with ids of
// `digits` hex digits (40 or 64); none when an entry is malformed. Equal to
// the tree's real id exactly when the listing shows that tree: a tree git
// stores in another form (an old mode spelling, entries out of order) gives
// another id.
std::optional<std::string> listed_root_tree(std::string_view listing, std::size_t digits);

// The entries whose path lies below `prefix` (a folder's path from the top
// of the work tree, ending in "/", as `git rev-parse --show-prefix` gives
// it), with their paths made relative to that folder; all of them, as they
// are, for an empty prefix.
std::vector<TreeEntry> entries_below(std::vector<TreeEntry> entries, std::string_view prefix);

// A commit id as git writes one: 40 (SHA-1) or 64 (SHA-256) lower-case hex digits.
bool is_commit_id(std::string_view text);

// HEAD's commit id as the files of the git folder at `repo` / ".git" tell
// it: HEAD holding the id itself (detached), or naming a branch whose own
// file holds it, each as git writes them ("<id>\n", "ref: <name>\n"). None
// for anything else, which only git reads right: ".git" a file (a linked
// work tree) or a link, a branch held in the packed references alone or
// naming another, a file that is no regular file or changed while it was
// read, or a GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR or GIT_NAMESPACE in the
// environment.
std::optional<std::string> head_from_files(const std::filesystem::path& repo);

// The blobs of `commit`'s tree in tree order, as `git ls-tree -r -z
// --full-tree <commit>` lists them (listed_blobs), read from the git folder
// at `repo` / ".git" without git: the index file's entries (intent-to-add
// ones left out) when the trees they make hash to the tree the commit,
// stored loose, names. None for anything else, which git is to list: the
// index holds other content or a conflict, the commit is packed, replacement
// objects may stand for it, or git's environment names other folders.
std::optional<std::vector<TreeEntry>> indexed_tree_blobs(const std::filesystem::path& repo,
                                                         const std::string& commit);

// The value `git config --get zoekt.name` gives in the work tree whose top
// is `repo`, read from the repository's own settings file where that file
// alone decides it and says it plainly: a "[zoekt]" section whose last
// "name = <value>" holds letters, digits, ".", "_" and "-" alone. None for
// anything else, which git is to read: no such setting there (the user's or
// the system's settings may hold one), a value in any other form, settings
// that include other files, a line continued on the next, another section
// spelling of zoekt (a subsection, "[zoekt.x]"), a work tree's own settings
// file, ".git" that is no folder, or settings given in git's environment
// (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT) or another git folder named
// there (GIT_DIR, GIT_COMMON_DIR).
std::optional<std::string> name_from_files(const std::filesystem::path& repo);

// name_from_files's value when the settings file gives the setting once:
// what `git config zoekt.name <value>` would leave as it is. None when it
// is given more than once (git then refuses to set it) or cannot be read so.
std::optional<std::string> sole_name_from_files(const std::filesystem::path& repo);

}  // namespace trevik::zoekt
