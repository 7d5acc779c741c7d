// The read side of a repository's published snapshot: the snapshot
// directory, its pointer file and metadata files, and a bounded cache of
// read-only connections to the versioned databases the pointer names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/error.hpp"
#include "common/lru.hpp"
#include "common/sqlite.hpp"

namespace trevik::fennick {

inline constexpr std::string_view POINTER_FILENAME = "current";
inline constexpr std::string_view DEFAULT_BRANCH_MARKER = "default";

// Metadata of one published version, as its metadata file gives it.
struct IndexMetadata {
  std::string project{};
  std::string repo{};
  std::string branch{};
  std::optional<std::string> commit_sha{};
  std::optional<std::string> published_at{};  // ISO-8601 text as written
  std::optional<std::string> generation{};
  std::optional<std::string> source_hash{};
  bool operator==(const IndexMetadata&) const = default;
};

// Nothing is published for the requested coordinates.
TREVIK_DEFINE_ERROR(IndexNotFoundError, common::Error);

// The pointer's content with the white space at both ends removed. Raises
// IndexNotFoundError when the pointer (or its directory) is missing or empty;
// other read and decoding errors pass through.
std::string read_pointer(const std::filesystem::path& root, std::string_view project, std::string_view repo,
                         std::string_view branch);

// Metadata of the version `pointer_content` names, or none when its file is
// missing, unreadable, not a JSON object, or the content is not a bare file
// name or the coordinates break the slug rule.
std::optional<IndexMetadata> read_metadata(const std::filesystem::path& root, std::string_view project,
                                           std::string_view repo, std::string_view branch,
                                           std::string_view pointer_content);

// A cached snapshot connection: shared by the cache and its borrowers, and
// closed when the last of them lets go.
using SnapshotConnection = std::shared_ptr<common::Database>;

// Thread-safe, bounded cache of read-only connections to published
// snapshots, keyed by (project, repo, branch, pointer content). Each reads
// its file through a memory map (up to 1 GiB), sound because a published
// file is never written or truncated.
// Threads: one connection per key is shared by every thread that asks for it
// (serialized mode; calls take turns on the connection's own mutex). Sharing
// is sound because common::Database reads an error's code and text under that
// mutex together with the failing call, so a thread never sees another
// thread's message or its freed text. Borrowers only read (the snapshots are
// immutable) and open no transaction on a shared connection; each prepares
// its own statements and uses them on its own thread.
class IndexConnectionCache {
 public:
  explicit IndexConnectionCache(std::filesystem::path root, std::size_t max_size = common::CACHE_LIMIT);
  IndexConnectionCache(const IndexConnectionCache&) = delete;
  IndexConnectionCache& operator=(const IndexConnectionCache&) = delete;

  // The connection to the version the pointer names now, with its metadata
  // (none when unavailable). Raises IndexNotFoundError when nothing is
  // published, the pointer names a missing file or no snapshot file name;
  // database errors while opening pass through.
  std::pair<SnapshotConnection, std::optional<IndexMetadata>> get_connection(std::string_view project,
                                                                             std::string_view repo,
                                                                             std::string_view branch);
  // Lets go of every cached connection (each closes once no borrower holds
  // it) and empties the cache; the cache stays usable.
  void close_all();

  const std::filesystem::path& root() const { return root_; }

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  std::filesystem::path root_;
  common::LockedLru<Key, SnapshotConnection, KeyHash> connections_;
};

}  // namespace trevik::fennick
