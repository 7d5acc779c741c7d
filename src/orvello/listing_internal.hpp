// Tracked-file listing from git's index and classification of each entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvello/capture.hpp"

namespace trevik::orvello::detail {

// One stage-0 index entry: git's mode text and the path as git lists it.
struct TrackedEntry {
  std::string mode;
  std::string path;
  bool operator==(const TrackedEntry&) const = default;
};

struct Classification {
  bool in_scope = true;
  std::optional<std::string> reason;
  std::optional<std::string> language;
  bool operator==(const Classification&) const = default;
};

// Runs `git -C repo ls-files --stage -z` and returns the stage-0 entries in
// git's order. The output is split on NUL as bytes; paths are not translated.
// Raises SourceCaptureError when git exits non-zero.
std::vector<TrackedEntry> list_tracked_stage0(const std::filesystem::path& repo_path);
// The stage-0 entries of a listing, in its order.
std::vector<TrackedEntry> stage0_entries(const std::vector<IndexEntry>& index);

// True when any component of the path is an ignored directory name.
bool is_ignored_path(std::string_view path);

// Out of scope (submodule, symlink, ignored directory) or in scope with the
// path's syntax language (possibly none).
Classification classify(std::string_view mode, std::string_view path);

// repo_path joined with rel_path, unresolved; raises SourceCaptureError when
// the entry's directory lies outside the repository, or when a relative
// repo_path cannot be made absolute (the working directory is gone).
std::filesystem::path resolve_safe(const std::filesystem::path& repo_path, std::string_view rel_path);

// resolve_safe for the paths of one walk: the repository root is resolved
// once, and each directory once, when first asked for.
class SafeResolver {
 public:
  explicit SafeResolver(std::filesystem::path repo_path);
  std::filesystem::path resolve(std::string_view rel_path);

 private:
  // A directory as resolved, the symbolic links followed on the way and
  // whether it lies inside the root.
  struct Directory {
    std::filesystem::path resolved;
    int links_followed = 0;
    bool within = false;
  };
  const Directory& directory(const std::string& relative);

  std::filesystem::path repo_path_;
  std::filesystem::path root_;
  std::unordered_map<std::string, Directory> directories_;  // by the directory's relative path
};

}  // namespace trevik::orvello::detail
