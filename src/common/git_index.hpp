// The entries of a git index file, read without git: the one reader behind
// the capture's listing of tracked files and zoekt-git-index's listing of
// HEAD's tree.
//
// Errors: none thrown; a file this reader cannot vouch for gives nullopt,
// and the caller asks git instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::common {

// One entry as the index holds it. `object_id` is the raw id and points
// into the bytes given to parse_git_index.
struct GitIndexEntry {
  std::uint32_t mode = 0;
  int stage = 0;  // 0; 1 to 3 for the sides of a conflict
  bool intent_to_add = false;
  std::string_view object_id;
  std::string path;
};

// The entries of an index file of format 2, 3 or 4, in the file's order.
// `body` is the file without the checksum it ends with; `id_bytes` the
// length of an object id (20 for SHA-1, 32 for SHA-256). None unless every
// entry is a file, a symbolic link or a submodule whose only extended flags
// are skip-worktree and intent-to-add, every path is whole, and every
// extension after the entries is framed and optional (one whose signature
// is not a capital letter must be understood to read the file: a split or
// sparse index).
std::optional<std::vector<GitIndexEntry>> parse_git_index(std::string_view body, std::size_t id_bytes);

}  // namespace trevik::common
