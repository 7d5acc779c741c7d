// The shard file shared by zoekt-git-index (writer) and zoekt-webserver
// (reader): one SQLite database per repository holding the repository's
// name, commit and branch, every indexed file's path, language and raw bytes,
// and a contentless FTS5 trigram table over the contents that narrows a
// search to the files that can hold a match.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace trevik::zoekt {

TREVIK_DEFINE_ERROR(ShardError, common::Error);

// Version written into the shard names, as zoekt spells it.
inline constexpr std::string_view SHARD_VERSION = "16";
// Files larger than this many bytes are left out unless -file_limit says otherwise.
inline constexpr std::int64_t DEFAULT_FILE_LIMIT = 2097152;

// Escapes text as a URL query value: unreserved bytes stay, a blank becomes
// "+", every other byte becomes "%XX".
std::string query_escape(std::string_view text);
// "<escaped name>_v16.00000.zoekt".
std::string shard_file_name(std::string_view repo_name);
// Language of a path by its extension ("Python", "C++", ...), "" when unknown.
std::string language_for_path(std::string_view path);
// True when `value` (as given to "lang:") names `language`; case-insensitive,
// and the short names the rest of the system uses ("cpp", "csharp", "bash",
// ...) are accepted too.
bool language_matches(std::string_view value, std::string_view language);

struct ShardFile {
  std::string path;
  std::string language;
  std::string content;
};

struct ShardMeta {
  std::string repo_name;
  std::string commit;
  std::string branch;
  bool operator==(const ShardMeta&) const = default;
};

// Writes a complete shard to `path` (which must not hold another database),
// building the trigram index on up to `parallelism` threads, each in a
// scratch database "<path without .tmp>.part<k>.tmp" that is removed again.
void write_shard(const std::filesystem::path& path, const ShardMeta& meta,
                 const std::vector<ShardFile>& files, int parallelism = 1);

// Reads the commit of an existing shard, or none when it is missing or unreadable.
std::optional<std::string> read_shard_commit(const std::filesystem::path& path);

// One open shard. Searching threads share it; every database access holds
// the shard's lock.
class Shard {
 public:
  struct Entry {
    std::int64_t id;
    std::string path;
    std::string language;
    std::int64_t size;
  };

  // Opens read-only; throws ShardError when the file is no shard.
  explicit Shard(const std::filesystem::path& path);

  const ShardMeta& meta() const { return meta_; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::int64_t content_bytes() const { return content_bytes_; }

  // The raw bytes of one file.
  std::string content(std::int64_t id);
  // Ids (ascending) of the files whose trigram set holds every trigram of
  // `lowered` (ASCII, at least three characters, already lower-cased).
  std::vector<std::int64_t> files_with_trigrams(std::string_view lowered);

 private:
  std::mutex mutex_;
  common::Database db_;
  common::Statement content_stmt_;
  std::vector<common::Statement> trigram_stmts_;  // one per trigram table
  ShardMeta meta_;
  std::vector<Entry> entries_;
  std::int64_t content_bytes_ = 0;
};

}  // namespace trevik::zoekt
