#include "zoekt/shard.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/parallel.hpp"
#include "common/test_path.hpp"
#include "common/text.hpp"
#include "common/thread_annotations.hpp"

namespace trevik::zoekt {

namespace {

constexpr std::string_view FORMAT_NAME = "trevik-zoekt-shard";
// A new version for any change of what a shard holds for the same tree (the
// tables, the trigrams of a content, the languages): zoekt-git-index keeps a
// shard of its own version that holds HEAD's tree instead of writing it again.
constexpr std::string_view FORMAT_VERSION = "5";
// The version before the trigram index was stored in blocks (a row per
// trigram): read, never kept.
constexpr std::string_view ROW_TRIGRAM_FORMAT_VERSION = "4";
// The version before binary blobs were recorded with their sizes: read, never kept.
constexpr std::string_view UNSIZED_BINARY_FORMAT_VERSION = "3";
// The version before a repository could span several shards: read as a head
// of one bucket, never kept.
constexpr std::string_view ONE_SHARD_FORMAT_VERSION = "2";

struct LanguageInfo {
  std::string_view extension;
  std::string_view name;
};

// The languages the rest of the system parses, under the names zoekt gives them.
constexpr std::array<LanguageInfo, 31> LANGUAGES{{
    {".py", "Python"},
    {".js", "JavaScript"},
    {".jsx", "JavaScript"},
    {".mjs", "JavaScript"},
    {".cjs", "JavaScript"},
    {".ts", "TypeScript"},
    {".mts", "TypeScript"},
    {".cts", "TypeScript"},
    {".tsx", "TSX"},
    {".java", "Java"},
    {".kt", "Kotlin"},
    {".kts", "Kotlin"},
    {".swift", "Swift"},
    {".go", "Go"},
    {".rb", "Ruby"},
    {".rs", "Rust"},
    {".c", "C"},
    {".h", "C"},
    {".cpp", "C++"},
    {".cc", "C++"},
    {".cxx", "C++"},
    {".hpp", "C++"},
    {".hh", "C++"},
    {".hxx", "C++"},
    {".cs", "C#"},
    {".php", "PHP"},
    {".scala", "Scala"},
    {".sc", "Scala"},
    {".sh", "Shell"},
    {".bash", "Shell"},
    {".sql", "SQL"},
}};

// Other names "lang:" accepts for a language, lower-case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> LANGUAGE_ALIASES{{
    {"cpp", "C++"},
    {"csharp", "C#"},
    {"bash", "Shell"},
    {"sh", "Shell"},
    {"golang", "Go"},
    {"kts", "Kotlin"},
}};

}  // namespace

std::string query_escape(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string shard_file_name(std::string_view repo_name, int number) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05d", std::clamp(number, 0, MAX_SHARD_NUMBER));
  return query_escape(repo_name) + "_v" + std::string(SHARD_VERSION) + "." + digits + ".zoekt";
}

std::optional<int> shard_number(std::string_view repo_name, std::string_view file_name) {
  const std::string prefix = query_escape(repo_name) + "_v" + std::string(SHARD_VERSION) + ".";
  constexpr std::string_view SUFFIX = ".zoekt";
  if (file_name.size() != prefix.size() + 5 + SUFFIX.size() || !file_name.starts_with(prefix) ||
      !file_name.ends_with(SUFFIX)) {
    return std::nullopt;
  }
  int number = 0;
  for (char c : file_name.substr(prefix.size(), 5)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

int bucket_of_path(std::string_view path, int buckets) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return static_cast<int>(hash % static_cast<std::uint64_t>(std::max(buckets, 1)));
}

std::string language_for_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view extension = base.substr(dot);
  for (const auto& info : LANGUAGES) {
    if (info.extension == extension) return std::string(info.name);
  }
  return "";
}

bool language_matches(std::string_view value, std::string_view language) {
  if (language.empty()) return false;
  std::string wanted = common::lower(value);
  if (wanted == common::lower(language)) return true;
  for (const auto& [alias, name] : LANGUAGE_ALIASES) {
    if (wanted == alias && name == language) return true;
  }
  return false;
}

namespace {

constexpr std::uint32_t TRIGRAM_SPACE = 1u << 21;

void set_build_pragmas(common::Database& db) {
  // The file is private until the shard is renamed into place, after the
  // writer closed it; durability comes from the caller's fsync before that
  // rename. No other connection reads it meanwhile, so the writer takes its
  // file locks once and holds them until it closes.
  db.exec(
      "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA page_size=8192;"
      " PRAGMA cache_size=-8192;");
}

// The trigram index is stored in blocks: a row per run of at most
// BLOCK_GRAMS trigrams in ascending order, keyed by its first trigram, whose
// posting lists together reach BLOCK_BYTES at most (a longer list is a block
// of its own). A row costs SQLite a B-tree search and a cell, whatever its
// size: a block's share of that is small, and a lookup reads one block.
constexpr std::size_t BLOCK_GRAMS = 256;
constexpr std::size_t BLOCK_BYTES = 8192;
// A block's "grams" column: per trigram, the trigram and the end of its list
// in the "ids" column, each as 4 little-endian bytes.
constexpr std::size_t BLOCK_ENTRY_BYTES = 8;

// Writes `value` as 4 little-endian bytes at `out`; gives the end.
char* put_u32(char* out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<char>((value >> shift) & 0xff);
  return out;
}

// Binds `bytes` as a blob that SQLite reads in place until the statement is reset.
void bind_in_place(common::Statement& statement, int column, std::string_view bytes) {
  const int rc = sqlite3_bind_blob64(statement.handle(), column, bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) throw common::SqliteError(sqlite3_errstr(rc), rc);
}

std::uint32_t get_u32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The most bytes put_varint writes.
constexpr std::size_t MAX_VARINT_BYTES = 5;

// Writes `value` at `out` in 7-bit groups, the lowest first; gives the end.
char* put_varint(char* out, std::uint32_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

// Decodes a posting list; a truncated last varint ends it.
std::vector<std::int64_t> decode_ids(std::string_view deltas) {
  std::vector<std::int64_t> ids;
  std::int64_t id = 0;
  std::uint32_t value = 0;
  int shift = 0;
  for (unsigned char byte : deltas) {
    value |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    if (byte & 0x80) {
      shift += 7;
      if (shift > 28) break;
      continue;
    }
    id += value;
    ids.push_back(id);
    value = 0;
    shift = 0;
  }
  return ids;
}

// The character at `text[i]` as a trigram letter (ASCII folded to lower
// case, the two non-ASCII letters that fold to ASCII), or -1; `i` moves past it.
int next_letter(std::string_view text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    ++i;
    return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
  }
  // A lead byte takes its continuation bytes with it; a stray continuation
  // byte stands alone.
  std::size_t end = i + 1;
  if (byte >= 0xc0) {
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
  }
  const std::string_view sequence = text.substr(i, end - i);
  i = end;
  if (sequence == "\xe2\x84\xaa") return 'k';  // U+212A KELVIN SIGN
  if (sequence == "\xc5\xbf") return 's';      // U+017F LATIN SMALL LETTER LONG S
  return -1;
}

}  // namespace

std::vector<std::uint32_t> content_trigrams(std::string_view content) {
  // One bit per possible trigram marks those seen; it is cleared again
  // through the list, so each thread keeps a clean one.
  thread_local std::vector<std::uint64_t> seen_by_thread(TRIGRAM_SPACE / 64);
  std::uint64_t* const seen = seen_by_thread.data();
  // ASCII, by far the most of any source, is folded through a table; the
  // rest goes through next_letter.
  static constexpr auto FOLDED = [] {
    std::array<std::uint8_t, 128> folded{};
    for (int c = 0; c < 128; ++c)
      folded[c] = static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return folded;
  }();
  std::vector<std::uint32_t> grams;
  // The last three letters, 7 bits each, and how many of them (up to 3)
  // follow the last character that is no letter.
  std::uint32_t window = 0;
  int letters = 0;
  for (std::size_t i = 0; i < content.size();) {
    const auto byte = static_cast<unsigned char>(content[i]);
    int c;
    if (byte < 0x80) {
      c = FOLDED[byte];
      ++i;
    } else {
      c = next_letter(content, i);
      if (c < 0) {
        letters = 0;
        continue;
      }
    }
    window = (window << 7 | static_cast<std::uint32_t>(c)) & (TRIGRAM_SPACE - 1);
    if (letters < 2) {
      ++letters;
      continue;
    }
    std::uint64_t& word = seen[window >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (window & 63);
    if ((word & bit) == 0) {
      word |= bit;
      grams.push_back(window);
    }
  }
  for (std::uint32_t gram : grams) seen[gram >> 6] = 0;
  return grams;
}

namespace {

// "3,0,17": the part numbers of a layout's buckets.
std::string parts_text(const std::vector<int>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(parts[i]);
  }
  return out;
}

// The part numbers of "3,0,17"; none when any is not a shard number.
std::optional<std::vector<int>> parse_parts(std::string_view text) {
  std::vector<int> parts;
  for (const std::string& item : common::split(text, ",")) {
    const auto number = common::parse_int(item);
    if (!number || *number < 0 || *number > MAX_SHARD_NUMBER) return std::nullopt;
    parts.push_back(static_cast<int>(*number));
  }
  return parts;
}

}  // namespace

ShardWriter::ShardWriter(const std::filesystem::path& path, const ShardMeta& meta, const ShardLayout& layout,
                         std::optional<int> bucket)
    : db_(common::Database::open_unshared(path)) {
  set_build_pragmas(db_);
  db_.exec(
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL, language TEXT NOT NULL,"
      " size INTEGER NOT NULL, blob TEXT NOT NULL, content BLOB NOT NULL);"
      "CREATE TABLE trigram_blocks(first INTEGER PRIMARY KEY, grams BLOB NOT NULL, ids BLOB NOT NULL);"
      "CREATE TABLE binary_blobs(blob TEXT PRIMARY KEY, size INTEGER NOT NULL);");
  transaction_.emplace(db_);
  auto put_meta = db_.prepare("INSERT INTO meta(key, value) VALUES(?, ?)");
  std::vector<std::pair<std::string_view, std::string>> rows = {
      {"format", std::string(FORMAT_NAME)},
      {"format_version", std::string(FORMAT_VERSION)},
      {"repo_name", meta.repo_name}};
  if (bucket) {
    rows.emplace_back("bucket", std::to_string(*bucket));
  } else {
    rows.emplace_back("commit", meta.commit);
    rows.emplace_back("branch", meta.branch);
    if (meta.file_limit) rows.emplace_back("file_limit", std::to_string(*meta.file_limit));
    if (layout.buckets > 1) {
      rows.emplace_back("buckets", std::to_string(layout.buckets));
      rows.emplace_back("parts", parts_text(layout.parts));
    }
  }
  for (const auto& [key, value] : rows) {
    put_meta.bind_all(key, value).run();
    put_meta.reset();
  }
  if (!bucket && layout.buckets > 1) {
    db_.exec(
        "CREATE TABLE part_records(bucket INTEGER PRIMARY KEY, listing TEXT NOT NULL, files INTEGER NOT NULL,"
        " binary INTEGER NOT NULL, too_large INTEGER NOT NULL, bytes INTEGER NOT NULL, device INTEGER,"
        " inode INTEGER, size INTEGER, mtime_ns INTEGER);");
    put_record_ = db_.prepare("INSERT INTO part_records VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  }
  put_file_ =
      db_.prepare("INSERT INTO files(id, path, language, size, blob, content) VALUES(?, ?, ?, ?, ?, ?)");
  put_binary_ = db_.prepare("INSERT OR IGNORE INTO binary_blobs(blob, size) VALUES(?, ?)");
}

void ShardWriter::add_binary(std::string_view blob, std::int64_t size) {
  put_binary_.bind(1, blob).bind(2, size).run();
  put_binary_.reset();
}

void ShardWriter::add_part_record(const PartRecord& record) {
  if (!put_record_.handle()) throw ShardError("only a head of several buckets records its parts");
  put_record_.bind_all(record.bucket, record.listing, record.files, record.binary, record.too_large,
                       record.bytes);
  if (record.part) {
    put_record_.bind(7, static_cast<std::int64_t>(record.part->device))
        .bind(8, static_cast<std::int64_t>(record.part->inode))
        .bind(9, static_cast<std::int64_t>(record.part->size))
        .bind(10, static_cast<std::int64_t>(record.part->mtime_ns));
  } else {
    for (int column = 7; column <= 10; ++column) put_record_.bind(column, nullptr);
  }
  put_record_.run();
  put_record_.reset();
}

ShardWriter::~ShardWriter() = default;

void ShardWriter::add(const ShardFile& file, const std::vector<std::uint32_t>& trigrams) {
  const std::int64_t id = next_id_++;
  put_file_.bind(1, id)
      .bind(2, file.path)
      .bind(3, file.language)
      .bind(4, static_cast<std::int64_t>(file.content.size()))
      .bind(5, file.blob)
      .bind(6, common::Blob{file.content})
      .run();
  put_file_.reset();
  for (std::uint32_t gram : trigrams)
    postings_.push_back(static_cast<std::uint64_t>(gram) << 32 | static_cast<std::uint32_t>(id));
}

void ShardWriter::finish() {
  // Ordered by trigram through two stable counting passes over its 21 bits,
  // so that each trigram's file ids stay in the ascending order they were added in.
  {
    std::vector<std::uint64_t> sorted(postings_.size());
    for (const int shift : {32, 43}) {
      const std::uint64_t mask = shift == 32 ? 0x7ff : 0x3ff;
      std::vector<std::size_t> next(mask + 2, 0);
      for (const std::uint64_t posting : postings_) ++next[((posting >> shift) & mask) + 1];
      for (std::size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
      for (const std::uint64_t posting : postings_) sorted[next[(posting >> shift) & mask]++] = posting;
      postings_.swap(sorted);
    }
  }
  // The blocks go in, in ascending order, through one statement.
  common::Statement put = db_.prepare("INSERT INTO trigram_blocks(first, grams, ids) VALUES(?, ?, ?)");
  // A block's columns are written through pointers into buffers kept from
  // block to block, each grown to hold the next list whole.
  std::string grams(BLOCK_GRAMS * BLOCK_ENTRY_BYTES, '\0'), deltas;
  for (std::size_t i = 0; i < postings_.size();) {
    char* const grams_begin = grams.data();
    char* grams_end = grams_begin;
    std::size_t deltas_size = 0;
    const auto first = static_cast<std::uint32_t>(postings_[i] >> 32);
    while (i < postings_.size() &&
           static_cast<std::size_t>(grams_end - grams_begin) < BLOCK_GRAMS * BLOCK_ENTRY_BYTES) {
      const auto gram = static_cast<std::uint32_t>(postings_[i] >> 32);
      std::size_t end = i;
      while (end < postings_.size() && postings_[end] >> 32 == gram) ++end;
      // A list that would take the block past BLOCK_BYTES (each id takes a
      // byte at least) starts a block of its own.
      if (grams_end != grams_begin && deltas_size + (end - i) > BLOCK_BYTES) break;
      const std::size_t room = deltas_size + (end - i) * MAX_VARINT_BYTES;
      if (deltas.size() < room) deltas.resize(std::max(room, 2 * deltas.size()));
      char* out = deltas.data() + deltas_size;
      std::uint32_t last = 0;
      for (; i < end; ++i) {
        const auto id = static_cast<std::uint32_t>(postings_[i]);
        out = put_varint(out, id - last);
        last = id;
      }
      deltas_size = static_cast<std::size_t>(out - deltas.data());
      grams_end = put_u32(grams_end, gram);
      grams_end = put_u32(grams_end, static_cast<std::uint32_t>(deltas_size));
    }
    put.bind(1, static_cast<std::int64_t>(first));
    bind_in_place(put, 2, std::string_view(grams_begin, static_cast<std::size_t>(grams_end - grams_begin)));
    bind_in_place(put, 3, std::string_view(deltas.data(), deltas_size));
    put.run();
    put.reset();
  }
  put = common::Statement();
  put_record_ = common::Statement();
  std::vector<std::uint64_t>().swap(postings_);
  transaction_->commit();
  transaction_.reset();
  db_.close();
}

void write_shard(const std::filesystem::path& path, const ShardMeta& meta,
                 const std::vector<ShardFile>& files, int parallelism) {
  std::vector<std::vector<std::uint32_t>> trigrams(files.size());
  common::run_slices(files.size(),
                     std::min<std::size_t>(files.size(), static_cast<std::size_t>(std::max(parallelism, 1))),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i)
                         trigrams[i] = content_trigrams(files[i].content);
                     });
  ShardWriter writer(path, meta);
  for (std::size_t i = 0; i < files.size(); ++i) writer.add(files[i], trigrams[i]);
  writer.finish();
}

std::optional<std::string> read_shard_commit(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  try {
    auto db = common::Database::open_read_only(std::filesystem::absolute(path));
    auto stmt = db.prepare("SELECT value FROM meta WHERE key = 'commit'");
    if (stmt.step()) return stmt.column_text(0);
  } catch (const common::SqliteError&) {
    // Not a shard we can read: it holds no known commit, so it is rebuilt.
  }
  return std::nullopt;
}

namespace {

// A mapped shard is read through its map; one read once, front to back,
// through a small page cache, so that many shards open at once cost little memory.
void tune(common::Database& db, bool mapped) {
  db.exec(mapped ? "PRAGMA mmap_size=1073741824" : "PRAGMA cache_size=-64");
}

}  // namespace

struct Shard::Store {
  // A connection that reads file contents through an incremental blob
  // handle: the bytes go straight from the file's pages into the caller's
  // buffer, with no row copy in between.
  struct Reader {
    common::Database db;
    sqlite3_blob* blob = nullptr;  // open on some row of files.content, or none

    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
      if (blob != nullptr) sqlite3_blob_close(blob);
    }

    // Moves the handle to row `id`; false when there is no such row.
    bool seek(std::int64_t id) {
      if (blob != nullptr && sqlite3_blob_reopen(blob, id) == SQLITE_OK) return true;
      // A failed move leaves the handle aborted: open a new one.
      if (blob != nullptr) sqlite3_blob_close(blob);
      blob = nullptr;
      if (sqlite3_blob_open(db.handle(), "main", "files", "content", id, 0, &blob) == SQLITE_OK) return true;
      if (blob != nullptr) sqlite3_blob_close(blob);
      blob = nullptr;
      return false;
    }
  };

  Store(std::filesystem::path path_in, bool mapped_in) : path(std::move(path_in)), mapped(mapped_in) {}

  std::unique_ptr<Reader> open_reader() const {
    // Shards are only ever replaced by renaming a finished file over them, so
    // the open file never changes underneath a connection.
    auto reader = std::make_unique<Reader>();
    reader->db = common::Database::open_read_only(path, /*immutable=*/true);
    tune(reader->db, mapped);
    return reader;
  }

  std::filesystem::path path;
  bool mapped = true;
  common::Mutex mutex;
  common::Database db GUARDED_BY(mutex);
  common::Statement trigram_stmt GUARDED_BY(mutex);
  // Content readers not in use, and how many exist.
  common::Mutex readers_mutex;
  std::condition_variable reader_returned;
  std::vector<std::unique_ptr<Reader>> idle_readers GUARDED_BY(readers_mutex);
  std::size_t readers GUARDED_BY(readers_mutex) = 0;
  ShardLayout layout;
  std::optional<int> bucket;
  bool current_format = true;
  bool sized_binary = true;     // binary_blobs records sizes
  bool trigram_blocks = true;   // the trigram index is in blocks, else a row per trigram
  std::vector<Entry> entries;
  // Per entry: 0 while not yet told, else 1 + whether it holds test code.
  std::unique_ptr<std::atomic<std::uint8_t>[]> test_code;
  std::int64_t content_bytes = 0;
};

Shard::~Shard() = default;

Shard::Shard(std::shared_ptr<Store> store, ShardMeta meta)
    : store_(std::move(store)), meta_(std::move(meta)) {}

std::shared_ptr<Shard> Shard::as_part_of(const ShardMeta& head) const {
  return std::shared_ptr<Shard>(new Shard(store_, head));
}

const ShardLayout& Shard::layout() const { return store_->layout; }
std::optional<int> Shard::bucket() const { return store_->bucket; }
bool Shard::current_format() const { return store_->current_format; }
const std::vector<Shard::Entry>& Shard::entries() const { return store_->entries; }

bool Shard::test_code(const Entry& entry) const {
  // Ids are dense from 1 in the order of the entries.
  const auto& entries = store_->entries;
  const auto index = static_cast<std::size_t>(entry.id - 1);
  if (entry.id < 1 || index >= entries.size() || &entries[index] != &entry) return common::is_test_path(entry.path);
  // Threads that tell the same file at once store the same answer.
  std::atomic<std::uint8_t>& known = store_->test_code[index];
  std::uint8_t told = known.load(std::memory_order_relaxed);
  if (told == 0) {
    told = common::is_test_path(entry.path) ? 2 : 1;
    known.store(told, std::memory_order_relaxed);
  }
  return told == 2;
}
std::int64_t Shard::content_bytes() const { return store_->content_bytes; }

Shard::Shard(const std::filesystem::path& path, bool mapped)
    : store_(std::make_shared<Store>(std::filesystem::absolute(path), mapped)) {
  Store& store = *store_;
  try {
    // No other thread knows the store yet: the locks only show the analysis
    // that the guarded members are set under them.
    common::MutexLock lock(store.mutex);
    store.db = common::Database::open_read_only(store.path, /*immutable=*/true);
    tune(store.db, mapped);
    auto meta = store.db.prepare("SELECT key, value FROM meta");
    bool is_shard = false;
    bool layout_ok = true;
    std::string version;
    while (meta.step()) {
      std::string key = meta.column_text(0);
      std::string value = meta.column_text(1);
      if (key == "format") is_shard = value == FORMAT_NAME;
      if (key == "repo_name") meta_.repo_name = value;
      if (key == "commit") meta_.commit = value;
      if (key == "branch") meta_.branch = value;
      if (key == "file_limit") meta_.file_limit = common::parse_int(value);
      if (key == "format_version") version = value;
      if (key == "buckets") {
        const auto buckets = common::parse_int(value);
        layout_ok = layout_ok && buckets && *buckets >= 1 && *buckets <= MAX_SHARD_NUMBER;
        if (layout_ok) store.layout.buckets = static_cast<int>(*buckets);
      }
      if (key == "parts") {
        auto parts = parse_parts(value);
        layout_ok = layout_ok && parts.has_value();
        if (parts) store.layout.parts = std::move(*parts);
      }
      if (key == "bucket") {
        const auto bucket = common::parse_int(value);
        layout_ok = layout_ok && bucket && *bucket >= 0 && *bucket < MAX_SHARD_NUMBER;
        if (layout_ok) store.bucket = static_cast<int>(*bucket);
      }
    }
    if (!is_shard) throw ShardError(path.string() + ": not a shard file");
    if (version != FORMAT_VERSION && version != ROW_TRIGRAM_FORMAT_VERSION &&
        version != UNSIZED_BINARY_FORMAT_VERSION && version != ONE_SHARD_FORMAT_VERSION) {
      throw ShardError(path.string() + ": shard format version " + version + " is not " +
                       std::string(FORMAT_VERSION) + "; index the repository again");
    }
    store.current_format = version == FORMAT_VERSION;
    store.sized_binary = version == FORMAT_VERSION || version == ROW_TRIGRAM_FORMAT_VERSION;
    if (!layout_ok || (store.layout.buckets > 1 &&
                       store.layout.parts.size() != static_cast<std::size_t>(store.layout.buckets))) {
      throw ShardError(path.string() + ": the shard's layout is damaged");
    }
    auto files = store.db.prepare("SELECT id, path, language, size, blob FROM files ORDER BY id");
    while (files.step()) {
      store.entries.push_back({files.column_int(0), files.column_text(1), files.column_text(2),
                               files.column_int(3), files.column_text(4)});
      store.content_bytes += store.entries.back().size;
    }
    store.test_code = std::make_unique<std::atomic<std::uint8_t>[]>(store.entries.size());
    // The table tells how the index is stored.
    store.trigram_blocks = common::table_exists(store.db, "trigram_blocks");
    store.trigram_stmt = store.db.prepare(
        store.trigram_blocks
            ? "SELECT grams, ids FROM trigram_blocks WHERE first <= ? ORDER BY first DESC LIMIT 1"
            : "SELECT ids FROM trigrams WHERE gram = ?");
    if (mapped) {
      // A served shard keeps one content reader from the start, open on the
      // file as it was: a search running on it when its part is removed can
      // still read through that one.
      common::MutexLock readers_lock(store.readers_mutex);
      store.idle_readers.push_back(store.open_reader());
      store.readers = 1;
    }
  } catch (const ShardError&) {
    throw;
  } catch (const std::exception&) {
    throw ShardError(path.string() + ": cannot read shard", std::current_exception());
  }
}

std::string Shard::content(std::int64_t id) {
  std::string out;
  read_content(id, out);
  return out;
}

char* ContentBuffer::room(std::size_t size) {
  if (size > capacity_) {
    // Grown by half again at least, so that a run of growing files costs few allocations.
    capacity_ = std::max(size, capacity_ + capacity_ / 2);
    data_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
  return data_.get();
}

void Shard::read_content(std::int64_t id, std::string& out) {
  read_blob(id, [&out](std::size_t size) {
    out.resize(size);
    return out.data();
  });
}

std::string_view Shard::read_content(std::int64_t id, ContentBuffer& buffer) {
  std::size_t read = 0;
  char* data = nullptr;
  read_blob(id, [&](std::size_t size) {
    read = size;
    return data = buffer.room(size);
  });
  return {data, read};
}

template <class Room>
void Shard::read_blob(std::int64_t id, Room&& room) {
  Store& store = *store_;
  std::unique_ptr<Store::Reader> reader;
  bool open_new = false;
  {
    common::UniqueLock lock(store.readers_mutex);
    if (store.idle_readers.empty() && store.readers < MAX_READERS) {
      ++store.readers;  // opened below, outside the lock
      open_new = true;
    } else {
      while (store.idle_readers.empty()) store.reader_returned.wait(lock.native());
      reader = std::move(store.idle_readers.back());
      store.idle_readers.pop_back();
    }
  }
  if (open_new) {
    try {
      reader = store.open_reader();
    } catch (...) {
      common::MutexLock lock(store.readers_mutex);
      --store.readers;
      throw;
    }
  }
  struct Return {
    Store& store;
    std::unique_ptr<Store::Reader>& reader;
    ~Return() {
      common::MutexLock lock(store.readers_mutex);
      store.idle_readers.push_back(std::move(reader));
      store.reader_returned.notify_one();
    }
  } give_back{store, reader};
  if (!reader->seek(id)) {
    room(0);
    return;
  }
  const int size = sqlite3_blob_bytes(reader->blob);
  char* into = room(static_cast<std::size_t>(size));
  if (size > 0) {
    const int rc = sqlite3_blob_read(reader->blob, into, size, 0);
    if (rc != SQLITE_OK) {
      room(0);
      throw ShardError(store.path.string() + ": cannot read file " + std::to_string(id) + ": " +
                       sqlite3_errstr(rc));
    }
  }
}

std::vector<Shard::BinaryBlob> Shard::binary_blobs() {
  common::MutexLock lock(store_->mutex);
  std::vector<BinaryBlob> out;
  // An older format records no sizes.
  const char* query = store_->sized_binary ? "SELECT blob, size FROM binary_blobs ORDER BY blob"
                                             : "SELECT blob, NULL FROM binary_blobs ORDER BY blob";
  auto stmt = store_->db.prepare(query);
  while (stmt.step()) {
    std::optional<std::int64_t> size;
    if (!stmt.is_null(1)) size = stmt.column_int(1);
    out.push_back({stmt.column_text(0), size});
  }
  return out;
}

std::vector<PartRecord> Shard::part_records() {
  std::vector<PartRecord> out;
  if (bucket() || layout().buckets <= 1) return out;
  common::MutexLock lock(store_->mutex);
  try {
    if (!common::table_exists(store_->db, "part_records")) return out;
    auto stmt = store_->db.prepare(
        "SELECT bucket, listing, files, binary, too_large, bytes, device, inode, size, mtime_ns"
        " FROM part_records ORDER BY bucket");
    while (stmt.step()) {
      PartRecord record{.bucket = static_cast<int>(stmt.column_int(0)),
                        .listing = stmt.column_text(1),
                        .files = stmt.column_int(2),
                        .binary = stmt.column_int(3),
                        .too_large = stmt.column_int(4),
                        .bytes = stmt.column_int(5)};
      if (!stmt.is_null(6)) {
        record.part =
            FileIdentity{static_cast<dev_t>(stmt.column_int(6)), static_cast<ino_t>(stmt.column_int(7)),
                         static_cast<off_t>(stmt.column_int(8)), stmt.column_int(9)};
      }
      out.push_back(std::move(record));
    }
  } catch (const common::SqliteError&) {
    throw ShardError(store_->path.string() + ": cannot read the records of its parts",
                     std::current_exception());
  }
  return out;
}

namespace {

std::string_view column_bytes(common::Statement& statement, int column) {
  const void* data = sqlite3_column_blob(statement.handle(), column);
  const int size = sqlite3_column_bytes(statement.handle(), column);
  return data == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data), size);
}

// The posting list of `gram` in the block `grams`/`ids` (see BLOCK_ENTRY_BYTES),
// none when the block does not hold it; a block whose columns do not fit
// together raises ShardError.
std::optional<std::string_view> list_in_block(std::string_view grams, std::string_view ids, std::uint32_t gram,
                                              const std::filesystem::path& path) {
  if (grams.size() % BLOCK_ENTRY_BYTES != 0) throw ShardError(path.string() + ": the trigram index is damaged");
  const auto* entries = reinterpret_cast<const unsigned char*>(grams.data());
  std::size_t low = 0, high = grams.size() / BLOCK_ENTRY_BYTES;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (get_u32(entries + middle * BLOCK_ENTRY_BYTES) < gram) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == grams.size() / BLOCK_ENTRY_BYTES || get_u32(entries + low * BLOCK_ENTRY_BYTES) != gram)
    return std::nullopt;
  const std::size_t begin = low == 0 ? 0 : get_u32(entries + (low - 1) * BLOCK_ENTRY_BYTES + 4);
  const std::size_t end = get_u32(entries + low * BLOCK_ENTRY_BYTES + 4);
  if (begin > end || end > ids.size()) throw ShardError(path.string() + ": the trigram index is damaged");
  return ids.substr(begin, end - begin);
}

}  // namespace

std::optional<std::vector<std::vector<std::uint32_t>>> Shard::file_trigrams() {
  if (!store_->current_format || !store_->trigram_blocks) return std::nullopt;
  const std::vector<Entry>& entries = store_->entries;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].id != static_cast<std::int64_t>(k + 1)) return std::nullopt;
  }
  // (file index << 32 | trigram) for every posting, in trigram order, then
  // handed out to the files.
  std::vector<std::uint64_t> postings;
  {
    common::MutexLock lock(store_->mutex);
    auto blocks = store_->db.prepare("SELECT grams, ids FROM trigram_blocks ORDER BY first");
    while (blocks.step()) {
      const std::string_view grams = column_bytes(blocks, 0), ids = column_bytes(blocks, 1);
      if (grams.size() % BLOCK_ENTRY_BYTES != 0) return std::nullopt;
      const auto* entry = reinterpret_cast<const unsigned char*>(grams.data());
      const auto* bytes = reinterpret_cast<const unsigned char*>(ids.data());
      std::size_t at = 0;
      for (std::size_t n = 0; n < grams.size() / BLOCK_ENTRY_BYTES; ++n, entry += BLOCK_ENTRY_BYTES) {
        const std::uint32_t gram = get_u32(entry);
        const std::size_t end = get_u32(entry + 4);
        if (end < at || end > ids.size()) return std::nullopt;
        // A list of ascending ids as varint deltas, each id a file's.
        std::uint64_t id = 0;
        while (at < end) {
          std::uint64_t delta = 0;
          for (int shift = 0;; shift += 7) {
            if (at == end || shift > 28) return std::nullopt;
            const unsigned char byte = bytes[at++];
            delta |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) break;
          }
          id += delta;
          if (delta == 0 || id > entries.size()) return std::nullopt;
          postings.push_back((id - 1) << 32 | gram);
        }
      }
    }
  }
  std::vector<std::size_t> counts(entries.size(), 0);
  for (const std::uint64_t posting : postings) ++counts[posting >> 32];
  std::vector<std::vector<std::uint32_t>> out(entries.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k].reserve(counts[k]);
  for (const std::uint64_t posting : postings)
    out[posting >> 32].push_back(static_cast<std::uint32_t>(posting));
  return out;
}

std::vector<std::int64_t> Shard::files_with_trigrams(std::string_view lowered) {
  std::vector<std::uint32_t> grams = content_trigrams(lowered);
  std::vector<std::int64_t> ids;
  if (grams.empty()) {
    // Nothing to narrow by: every file may match.
    for (const auto& entry : store_->entries) ids.push_back(entry.id);
    return ids;
  }
  std::vector<std::vector<std::int64_t>> lists;
  {
    common::MutexLock lock(store_->mutex);
    common::Statement& stmt = store_->trigram_stmt;
    for (std::uint32_t gram : grams) {
      stmt.reset();
      stmt.bind(1, static_cast<std::int64_t>(gram));
      std::optional<std::string_view> list;
      if (stmt.step()) {
        list = store_->trigram_blocks
                   ? list_in_block(column_bytes(stmt, 0), column_bytes(stmt, 1), gram, store_->path)
                   : column_bytes(stmt, 0);
      }
      if (!list) {
        stmt.reset();
        return ids;
      }
      lists.push_back(decode_ids(*list));
      stmt.reset();
    }
  }
  std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  ids = std::move(lists.front());
  for (std::size_t k = 1; k < lists.size() && !ids.empty(); ++k) {
    std::vector<std::int64_t> both;
    std::set_intersection(ids.begin(), ids.end(), lists[k].begin(), lists[k].end(), std::back_inserter(both));
    ids = std::move(both);
  }
  return ids;
}

}  // namespace trevik::zoekt
