// The shard files shared by zoekt-git-index (writer) and zoekt-webserver
// (reader). Each is one SQLite database holding files' paths, languages, git
// blob ids and raw bytes, and a trigram table that narrows a search to the
// files that can hold a match: for each trigram of ASCII characters (letters
// folded to lower case), the ascending ids of the files holding it, stored
// in blocks of consecutive trigrams (a row per trigram in shards of the
// format before, which are still read).
//
// A repository's shards: the head, shard number 00000, holds the
// repository's name, commit and branch. A small repository's head holds its
// files too. A larger one spreads its files over buckets by a hash of the
// path (bucket_of_path), each non-empty bucket in a part of its own under
// another shard number, which the head lists; a part holds its bucket's
// files and the repository's name, never the commit, so that a change of a
// few files rewrites the head and the parts holding them only. Part numbers
// are never reused while a head lists them: a rewritten bucket goes to a new
// number, and the head, renamed into place last, switches the repository
// over in one step. Files of the repository's name that no head lists (a
// run killed before its head was renamed) are not served and are removed by
// the next run.
//
// Threads: a ShardWriter belongs to one thread; content_trigrams may run on
// any number of threads at once; a Shard is shared by searching threads.
// Errors: ShardError, or common::SqliteError from a writer.
#pragma once

#include <sys/stat.h>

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
// "<escaped name>_v16.<number, five digits>.zoekt"; number 0 is the head.
std::string shard_file_name(std::string_view repo_name, int number = 0);
// The shard number in `file_name` when it is "<escaped repo_name>_v16.NNNNN.zoekt", else none.
std::optional<int> shard_number(std::string_view repo_name, std::string_view file_name);
// Shard numbers run from 0 (the head) to this.
inline constexpr int MAX_SHARD_NUMBER = 99999;
// The bucket of `path` among `buckets` (> 0): a fixed 64-bit FNV-1a hash of its bytes, modulo.
int bucket_of_path(std::string_view path, int buckets);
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

// A shard file as found in its folder. Shards are replaced by rename, never
// rewritten, so the same identity is the same file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the regular file at `path` (symbolic links followed); none when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// How a repository's files are laid out over its shards, as its head records it.
struct ShardLayout {
  int buckets = 1;  // 1: the head holds every file itself
  // With several buckets: the shard number of each bucket's part, 0 for a bucket without one.
  std::vector<int> parts;
  bool operator==(const ShardLayout&) const = default;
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

// A head's record of one bucket's part, written beside its layout: what the
// bucket held in HEAD's tree, so that a later build whose tree holds the
// same in that bucket keeps the part without opening it. `listing` is the
// digest of the bucket's listed paths and blob ids in tree order (see
// zoekt-git-index); the counts and bytes are those the build took from that
// listing under the head's file limit. `part` is the identity of the part's
// file when the head was written (none for a bucket without a part, all of
// whose files were over the limit). A bucket holding a blob git could not
// read has no record.
struct PartRecord {
  int bucket = 0;
  std::string listing;
  std::int64_t files = 0;      // in the part
  std::int64_t binary = 0;     // left out for holding a NUL byte
  std::int64_t too_large = 0;  // left out for their size
  std::int64_t bytes = 0;      // of the files and binary blobs
  std::optional<FileIdentity> part;
  bool operator==(const PartRecord&) const = default;
};

// Writes a shard file: files are added in id order (ids 1, 2, ...), with
// their trigrams as content_trigrams gives them; finish() writes the trigram
// table and commits. A writer dropped before finish() leaves a file that is
// no shard. Memory: 8 bytes per file and trigram until finish() writes
// them out as posting lists.
class ShardWriter {
 public:
  // A head (no `bucket`) under `layout`, or the part holding bucket
  // `bucket`, which records only meta.repo_name. `path` must not hold
  // another database.
  ShardWriter(const std::filesystem::path& path, const ShardMeta& meta, const ShardLayout& layout = {},
              std::optional<int> bucket = std::nullopt);
  ~ShardWriter();
  ShardWriter(const ShardWriter&) = delete;
  ShardWriter& operator=(const ShardWriter&) = delete;

  void add(const ShardFile& file, const std::vector<std::uint32_t>& trigrams);
  // Records a blob of `size` bytes left out for holding a NUL byte, so that
  // the next build of the repository knows it without asking git again.
  void add_binary(std::string_view blob, std::int64_t size);
  // Records a bucket's part in a head of several buckets.
  void add_part_record(const PartRecord& record);
  void finish();

 private:
  common::Database db_;
  std::optional<common::Transaction> transaction_;
  common::Statement put_file_;
  common::Statement put_binary_;
  common::Statement put_record_;
  std::int64_t next_id_ = 1;
  // (trigram << 32 | file id) for each trigram of each file, in the order added.
  std::vector<std::uint64_t> postings_;
};

// Writes a complete head of one bucket to `path` (which must not hold
// another database), computing the files' trigrams on up to `parallelism` threads.
void write_shard(const std::filesystem::path& path, const ShardMeta& meta,
                 const std::vector<ShardFile>& files, int parallelism = 1);

// Reads the commit of an existing shard, or none when it is missing or unreadable.
std::optional<std::string> read_shard_commit(const std::filesystem::path& path);

// Memory for one file's content at a time, kept by a reader from file to
// file: unlike a string's, it is not zeroed when it grows or is filled again.
class ContentBuffer {
 public:
  // Room for `size` bytes; what it held before is lost.
  char* room(std::size_t size);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// One open shard. Searching threads share it: file contents are read
// through a small pool of connections (one per reading thread, up to
// MAX_READERS), everything else through one connection under the shard's
// lock. A part is served through as_part_of, under its head's meta.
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

  // This shard's files under `head`'s meta; both share one open file.
  std::shared_ptr<Shard> as_part_of(const ShardMeta& head) const;

  // A part's own meta holds the repository's name alone.
  const ShardMeta& meta() const { return meta_; }
  // A head's layout; a part's is {1, {}}.
  const ShardLayout& layout() const;
  // The bucket a part holds; none for a head.
  std::optional<int> bucket() const;
  // True when the shard was written in this build's format (an older one is read, never kept).
  bool current_format() const;
  const std::vector<Entry>& entries() const;
  std::int64_t content_bytes() const;
  // Whether a file of entries() holds test code (common::is_test_path of its
  // path): told once per file, then remembered for the searches after.
  // Safe on several threads at once.
  bool test_code(const Entry& entry) const;

  // The raw bytes of one file; empty when there is no file `id`.
  std::string content(std::int64_t id);
  // The same into `out`, whose memory is reused: a caller that keeps one
  // buffer reads any number of files without allocating. Throws ShardError
  // when the file's pages cannot be read.
  void read_content(std::int64_t id, std::string& out);
  // The same into `buffer`: the bytes, valid until the buffer's next use.
  std::string_view read_content(std::int64_t id, ContentBuffer& buffer);
  // The blobs recorded as left out for holding a NUL byte, by id, with
  // their sizes (none in a shard of an older format, which lacks them).
  struct BinaryBlob {
    std::string blob;
    std::optional<std::int64_t> size;
  };
  std::vector<BinaryBlob> binary_blobs();
  // A head's records of its parts, by bucket; none in a head written
  // without them (by an older build) and in any other shard. Throws
  // ShardError when the records cannot be read.
  std::vector<PartRecord> part_records();
  // The trigrams of each file, the list of id i at index i - 1, in
  // ascending order: as a set, what content_trigrams gives for its content.
  // None for a shard of an older format, whose trigrams may differ, and
  // for an index that does not fit the files.
  std::optional<std::vector<std::vector<std::uint32_t>>> file_trigrams();
  // Ids (ascending) of the files whose trigram set holds every trigram of
  // `lowered` (ASCII, at least three characters, already lower-cased).
  std::vector<std::int64_t> files_with_trigrams(std::string_view lowered);

 private:
  struct Store;
  Shard(std::shared_ptr<Store> store, ShardMeta meta);
  // Reads file `id` into room(size), which gives where its bytes go; room(0)
  // when there is no such file, or after a failed read, before it throws.
  template <class Room>
  void read_blob(std::int64_t id, Room&& room);

  std::shared_ptr<Store> store_;
  ShardMeta meta_;
};

}  // namespace trevik::zoekt
