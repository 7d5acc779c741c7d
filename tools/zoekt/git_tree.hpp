// What zoekt-git-index reads of a `git ls-tree -r -z --full-tree` listing:
// the blobs it lists and, when the listing also shows the trees (-t), the id
// of the root tree it walked, so that a listing taken while HEAD was read
// elsewhere can be matched with the commit's own tree.
//
// Errors: none; a listing that cannot be read back gives no root tree.
#pragma once

#include <cstddef>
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

}  // namespace trevik::zoekt
