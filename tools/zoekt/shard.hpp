// The shard file shared by zoekt-git-index (writer) and zoekt-webserver
// (reader): one SQLite database per repository holding the repository's
// name, commit and branch, every indexed file's path, language, git blob id
// and raw bytes, and a trigram table that narrows a search to the files that
// can hold a match: for each trigram of ASCII characters (letters folded to
// lower case), the ascending ids of the files holding it.
//
// Threads: a ShardWriter belongs to one thread; content_trigrams may run on
// any number of threads at once; a Shard is shared by searching threads.
// Errors: ShardError, or common::SqliteError from a writer.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <memory>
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

struct ShardMeta {
  std::string repo_name;
  std::string commit;
  std::string branch;
  // The -file_limit the shard was built with; none in a shard that does not
  // record it.
  std::optional<std::int64_t> file_limit;
  bool operator==(const ShardMeta&) const = default;
};

struct ShardFile {
  std::string path;
  std::string language;
  std::string content;
  std::string blob;  // git blob id; empty when not from git
};

// The distinct trigrams of `content`, in order of first occurrence: every run of three
// characters that are ASCII or fold to ASCII (the Kelvin sign to "k", the
// long s to "s", as a case-insensitive match folds them), letters folded to
// lower case, each as (a << 14 | b << 7 | c).
std::vector<std::uint32_t> content_trigrams(std::string_view content);

// Writes a shard file: files are added in id order (ids 1, 2, ...), with
// their trigrams as content_trigrams gives them; finish() writes the trigram
// table and commits. A writer dropped before finish() leaves a file that is
// no shard. Memory: the posting lists (a few bytes per file and trigram).
class ShardWriter {
 public:
  // `path` must not hold another database.
  ShardWriter(const std::filesystem::path& path, const ShardMeta& meta);
  ~ShardWriter();
  ShardWriter(const ShardWriter&) = delete;
  ShardWriter& operator=(const ShardWriter&) = delete;

  void add(const ShardFile& file, const std::vector<std::uint32_t>& trigrams);
  // Records a blob left out for holding a NUL byte, so that the next build
  // of the repository knows it without reading it again.
  void add_binary(std::string_view blob);
  void finish();

 private:
  struct Posting {
    std::uint32_t last = 0;
    std::string deltas;  // varint gaps between ascending ids, the first from 0
  };
  common::Database db_;
  std::optional<common::Transaction> transaction_;
  common::Statement put_file_;
  common::Statement put_binary_;
  std::int64_t next_id_ = 1;
  std::vector<std::int32_t> slot_;  // posting index by trigram, -1 when none
  std::vector<Posting> postings_;
};

// Writes a complete shard to `path` (which must not hold another database),
// computing the files' trigrams on up to `parallelism` threads.
void write_shard(const std::filesystem::path& path, const ShardMeta& meta,
                 const std::vector<ShardFile>& files, int parallelism = 1);

// Reads the commit of an existing shard, or none when it is missing or unreadable.
std::optional<std::string> read_shard_commit(const std::filesystem::path& path);

// One open shard. Searching threads share it: file contents are read
// through a small pool of connections (one per reading thread, up to
// MAX_READERS), everything else through one connection under the shard's lock.
class Shard {
 public:
  struct Entry {
    std::int64_t id;
    std::string path;
    std::string language;
    std::int64_t size;
    std::string blob;
  };

  // Opens read-only; throws ShardError when the file is no shard. A mapped
  // shard is read through a memory map (fast for repeated searches); a
  // shard read once, front to back, reads better without.
  explicit Shard(const std::filesystem::path& path, bool mapped = true);
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  static constexpr std::size_t MAX_READERS = 8;

  const ShardMeta& meta() const { return meta_; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::int64_t content_bytes() const { return content_bytes_; }

  // The raw bytes of one file.
  std::string content(std::int64_t id);
  // The blob ids recorded as left out for holding a NUL byte.
  std::vector<std::string> binary_blobs();
  // Ids (ascending) of the files whose trigram set holds every trigram of
  // `lowered` (ASCII, at least three characters, already lower-cased).
  std::vector<std::int64_t> files_with_trigrams(std::string_view lowered);

 private:
  struct Reader {
    common::Database db;
    common::Statement content;
  };
  Reader open_reader() const;

  std::filesystem::path path_;
  bool mapped_ = true;
  std::mutex mutex_;
  common::Database db_;
  common::Statement trigram_stmt_;
  // Content readers not in use, and how many exist.
  std::mutex readers_mutex_;
  std::condition_variable reader_returned_;
  std::vector<std::unique_ptr<Reader>> idle_readers_;
  std::size_t readers_ = 0;
  ShardMeta meta_;
  std::vector<Entry> entries_;
  std::int64_t content_bytes_ = 0;
};

}  // namespace trevik::zoekt
