#include "semantic/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <system_error>

#include "common/digest.hpp"
#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/lru.hpp"
#include "common/parallel.hpp"
#include "common/slug.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/thread_annotations.hpp"
#include "interfaces/configuration.hpp"

namespace fs = std::filesystem;

namespace trevik::semantic {
namespace {

constexpr std::string_view CURRENT_NAME = "CURRENT";
constexpr std::string_view LOCK_NAME = ".lock";
constexpr std::string_view GENERATION_PREFIX = "gen-";
constexpr std::string_view ROWS_SUFFIX = ".db";
constexpr std::string_view VECTORS_SUFFIX = ".f32";
constexpr std::size_t GENERATION_ID_LENGTH = 32;

// The vector file, in one of two layouts, native float32, uint64 and uint16,
// written and read on one machine. Dense: a 32-byte header (magic, row
// count, dimensions, zero), the vectors row after row, then one inverse norm
// per row (0 for a zero vector). Sparse, for vectors mostly zero: a 32-byte
// header (magic, row count, dimensions, entry count), row count + 1 entry
// offsets (row r holds entries offsets[r] to offsets[r + 1]), the entries'
// coordinates (increasing within a row), padding to 4 bytes, their values,
// then one inverse norm per row. A coordinate not listed is zero; the writer
// takes whichever layout is smaller.
constexpr char VECTOR_MAGIC[8] = {'T', 'R', 'V', 'K', 'V', 'E', 'C', '1'};
constexpr char SPARSE_MAGIC[8] = {'T', 'R', 'V', 'K', 'S', 'P', 'V', '1'};
constexpr std::size_t HEADER_BYTES = 32;
constexpr std::uint64_t MAX_DIMENSIONS = 1 << 16;  // a coordinate fits a uint16

// Bytes of the sparse layout after the header.
std::uint64_t sparse_payload(std::uint64_t count, std::uint64_t entries) {
  const std::uint64_t coordinates = (entries * 2 + 3) / 4 * 4;
  return (count + 1) * 8 + coordinates + entries * 4 + count * 4;
}

// A stored coordinate: any value but +0 (so -0 reads back as written).
bool stored(float x) { return std::bit_cast<std::uint32_t>(x) != 0; }

// A search spreads over threads only when each gets at least this many rows.
constexpr std::size_t ROWS_PER_SEARCH_THREAD = 32768;
// Rows scored between two top-k updates.
constexpr std::size_t SCORE_BLOCK = 512;
// Times a reader re-reads CURRENT when the generation it named vanished.
constexpr int OPEN_ATTEMPTS = 10;
// Mapped generations kept by the process (at most one per table).
constexpr std::size_t GENERATION_CACHE = 16;

constexpr std::string_view ROW_COLUMNS =
    "chunk_id, content_hash, file_hash, file_path, start_line, end_line, symbol_name, language, "
    "content, model_name, model_revision, query_prefix, doc_prefix, content_format";

void check_slug(std::string_view slug) {
  if (!common::is_valid_slug(slug)) {
    throw configuration::InvalidValueError(
        "invalid table name " + common::repr(slug) +
        ": a table is named by a repository slug (lower-case letters, digits, '.', '_' and '-', starting and "
        "ending with a letter or digit)");
  }
}

bool is_generation_id(std::string_view id) {
  return id.size() == GENERATION_ID_LENGTH && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string generation_file(std::string_view name, std::string_view suffix) {
  return std::string(name) + std::string(suffix);
}

[[noreturn]] void unreadable(std::string_view slug, const std::string& detail,
                             std::exception_ptr cause = nullptr) {
  throw VectorTableError("vector table " + common::repr(slug) + " is unreadable: " + detail, cause);
}

// A read-only mapping of a whole file.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
  Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  const char* bytes() const { return static_cast<const char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// One published generation, open for reading: its rows database and its
// mapped vectors. Immutable once loaded, so any thread may read it.
struct Generation {
  std::string name;
  Mapping mapping;
  std::size_t count = 0;
  std::size_t dims = 0;
  const float* vectors = nullptr;  // dense layout
  // Sparse layout: entry offsets, coordinates and values.
  const std::uint64_t* offsets = nullptr;
  const std::uint16_t* coordinates = nullptr;
  const float* values = nullptr;
  const float* inverse_norms = nullptr;
  mutable common::Database db;  // a full-mutex connection: SQLite serialises its users
  // The models restored with the generation's learnt state, by the model's
  // identity and prefixes: the state is read and restored once per
  // generation, not on every query.
  mutable common::Mutex learnt_mutex;
  mutable std::map<std::string, embeddings::ModelPtr> learnt GUARDED_BY(learnt_mutex);

  Vector vector(std::size_t row) const {
    if (vectors != nullptr) return Vector(vectors + row * dims, vectors + (row + 1) * dims);
    Vector out(dims, 0.0f);
    for (std::uint64_t e = offsets[row]; e < offsets[row + 1]; ++e) out[coordinates[e]] = values[e];
    return out;
  }
};
using GenerationPtr = std::shared_ptr<const Generation>;

// A generation file that is not there: the pointer may have moved on.
struct MissingFile {};

// The live generation's name, or none when the table has no pointer.
std::optional<std::string> read_pointer(const fs::path& dir, std::string_view slug) {
  std::string content;
  const int err = common::read_file(dir / CURRENT_NAME, content, {.regular_only = true, .limit = 256});
  if (err == ENOENT || err == ENOTDIR) return std::nullopt;
  if (err != 0) throw common::os_error(err, dir / CURRENT_NAME);
  if (!content.empty() && content.back() == '\n') content.pop_back();
  const std::string_view view = content;
  if (!common::starts_with(view, GENERATION_PREFIX) ||
      !is_generation_id(view.substr(GENERATION_PREFIX.size()))) {
    unreadable(slug, "its pointer holds " + common::repr(content));
  }
  return content;
}

GenerationPtr load_generation(const fs::path& dir, std::string_view slug, const std::string& name) {
  auto generation = std::make_shared<Generation>();
  generation->name = name;

  const fs::path vectors_path = dir / generation_file(name, VECTORS_SUFFIX);
  const common::Fd fd(::open(vectors_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) throw MissingFile{};
    throw common::os_error(errno, vectors_path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw common::os_error(errno, vectors_path);
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < HEADER_BYTES) {
    unreadable(slug, "its vector file is truncated");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The vectors are read into memory of the process's own, not mapped from
  // the file: a file cut short by an outside hand while it is mapped kills
  // the process with SIGBUS at the first page past its new end. Reading it
  // whole also makes the first search as fast as the next ones.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw common::os_error(errno, vectors_path);
  generation->mapping = Mapping(data, size);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd.get(), static_cast<char*>(data) + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw common::os_error(errno, vectors_path);
    if (n == 0) unreadable(slug, "its vector file is truncated");
    done += static_cast<std::size_t>(n);
  }

  const char* bytes = generation->mapping.bytes();
  std::uint64_t count = 0;
  std::uint64_t dims = 0;
  std::uint64_t entries = 0;
  std::memcpy(&count, bytes + 8, sizeof count);
  std::memcpy(&dims, bytes + 16, sizeof dims);
  std::memcpy(&entries, bytes + 24, sizeof entries);
  const std::uint64_t payload = size - HEADER_BYTES;
  const bool sparse = std::memcmp(bytes, SPARSE_MAGIC, sizeof SPARSE_MAGIC) == 0;
  if (!(sparse || std::memcmp(bytes, VECTOR_MAGIC, sizeof VECTOR_MAGIC) == 0) || dims > MAX_DIMENSIONS ||
      count > payload / 4 ||
      (sparse ? entries > payload / 6 || sparse_payload(count, entries) != payload
              : count * (dims + 1) * 4 != payload)) {
    unreadable(slug, "its vector file does not match its header");
  }
  generation->count = count;
  generation->dims = dims;
  const char* body = bytes + HEADER_BYTES;
  if (sparse) {
    generation->offsets = reinterpret_cast<const std::uint64_t*>(body);
    generation->coordinates = reinterpret_cast<const std::uint16_t*>(body + (count + 1) * 8);
    generation->values = reinterpret_cast<const float*>(body + (count + 1) * 8 + (entries * 2 + 3) / 4 * 4);
    generation->inverse_norms = generation->values + entries;
    // Every row's entries lie inside the file, in increasing coordinates
    // below the dimensions: a search never reads past the query.
    const std::uint64_t* offsets = generation->offsets;
    bool sound = offsets[0] == 0 && offsets[count] == entries;
    for (std::uint64_t r = 0; sound && r < count; ++r) {
      sound = offsets[r] <= offsets[r + 1] && offsets[r + 1] <= entries;
      for (std::uint64_t e = offsets[r]; sound && e < offsets[r + 1]; ++e) {
        sound = generation->coordinates[e] < dims &&
                (e == offsets[r] || generation->coordinates[e - 1] < generation->coordinates[e]);
      }
    }
    if (!sound) unreadable(slug, "its vector file lists coordinates out of place");
  } else {
    generation->vectors = reinterpret_cast<const float*>(body);
    generation->inverse_norms = generation->vectors + count * dims;
  }

  const fs::path rows_path = dir / generation_file(name, ROWS_SUFFIX);
  if (::access(rows_path.c_str(), F_OK) != 0 && errno == ENOENT) throw MissingFile{};
  try {
    generation->db = common::Database::open_read_only(rows_path, /*immutable=*/true);
    auto statement = generation->db.prepare("SELECT value FROM meta WHERE key = 'count'");
    if (!statement.step() || statement.column_int(0) != static_cast<std::int64_t>(count)) {
      unreadable(slug, "its rows and vectors disagree");
    }
  } catch (const common::SqliteError& error) {
    if (::access(rows_path.c_str(), F_OK) != 0 && errno == ENOENT) throw MissingFile{};
    unreadable(slug, error.what(), std::current_exception());
  }
  return generation;
}

// Mapped generations by table directory, shared by every store of the
// process; an entry is used only while CURRENT still names it.
class GenerationCache {
 public:
  GenerationPtr get(const fs::path& dir, const std::string& name) {
    common::MutexLock lock(mutex_);
    GenerationPtr* entry = entries_.get(dir.native());
    return entry != nullptr && (*entry)->name == name ? *entry : nullptr;
  }
  void put(const fs::path& dir, GenerationPtr generation) {
    std::vector<std::pair<std::string, GenerationPtr>> evicted;
    common::MutexLock lock(mutex_);
    evicted = entries_.put(dir.native(), std::move(generation));
  }
  void forget(const fs::path& dir) {
    std::optional<GenerationPtr> old;
    common::MutexLock lock(mutex_);
    old = entries_.erase(dir.native());
  }

 private:
  common::Mutex mutex_;
  common::LruMap<std::string, GenerationPtr> entries_ GUARDED_BY(mutex_){GENERATION_CACHE};
};

GenerationCache& generation_cache() {
  static GenerationCache* cache = new GenerationCache;
  return *cache;
}

// The live generation of a table, or null when the table is missing. A
// generation removed by a writer between the pointer read and the open makes
// the reader follow the pointer again.
GenerationPtr open_generation(const fs::path& dir, std::string_view slug) {
  for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
    const std::optional<std::string> name = read_pointer(dir, slug);
    if (!name) return nullptr;
    if (GenerationPtr cached = generation_cache().get(dir, *name)) return cached;
    try {
      GenerationPtr generation = load_generation(dir, slug, *name);
      generation_cache().put(dir, generation);
      return generation;
    } catch (const MissingFile&) {
      if (read_pointer(dir, slug) == name) unreadable(slug, "its generation " + *name + " is missing");
    }
  }
  unreadable(slug, "it was replaced again and again while it was opened");
}

// The row whose ROW_COLUMNS start at column `first` of the statement.
VectorRow read_row(common::Statement& statement, int first, const Generation& generation, std::size_t row) {
  VectorRow out;
  out.chunk_id = statement.column_text(first);
  out.content_hash = statement.column_text(first + 1);
  out.file_hash = statement.column_text(first + 2);
  out.file_path = statement.column_text(first + 3);
  out.start_line = statement.column_int(first + 4);
  out.end_line = statement.column_int(first + 5);
  out.symbol_name = statement.column_text(first + 6);
  out.language = statement.column_text(first + 7);
  out.content = statement.column_text(first + 8);
  out.model_name = statement.column_text(first + 9);
  out.model_revision = statement.column_text(first + 10);
  out.query_prefix = statement.column_optional_text(first + 11);
  out.doc_prefix = statement.column_optional_text(first + 12);
  out.content_format = statement.column_optional_int(first + 13);
  out.vector = generation.vector(row);
  return out;
}

// --- writing ---------------------------------------------------------------

using embeddings::SparseVector;

// Raises InvalidVectorsError unless there is one vector per row.
void check_count(std::size_t rows, std::size_t vectors) {
  if (vectors != rows) {
    throw InvalidVectorsError(std::to_string(vectors) + " vectors for " + std::to_string(rows) + " rows");
  }
}

// Raises InvalidVectorsError unless the vectors can form a table; row i's
// path is file_path(i).
template <class FilePath>
void validate_vectors(const std::vector<SparseVector>& vectors, FilePath&& file_path) {
  if (vectors.empty()) return;
  const std::size_t dims = vectors.front().dims;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const SparseVector& v = vectors[i];
    if (v.dims != dims) {
      throw InvalidVectorsError("vectors of several lengths: row 0 has " + std::to_string(dims) + ", row " +
                                std::to_string(i) + " (" + common::repr(file_path(i)) + ") has " +
                                std::to_string(v.dims));
    }
    if (!std::all_of(v.values.begin(), v.values.end(), [](float x) { return std::isfinite(x); })) {
      throw InvalidVectorsError("row " + std::to_string(i) + " (" + common::repr(file_path(i)) +
                                ") has a vector value that is not finite");
    }
    bool sound = v.values.size() == v.coordinates.size();
    for (std::size_t e = 0; sound && e < v.coordinates.size(); ++e) {
      sound = v.coordinates[e] < dims && (e == 0 || v.coordinates[e - 1] < v.coordinates[e]) &&
              stored(v.values[e]);
    }
    if (!sound) {
      throw InvalidVectorsError("row " + std::to_string(i) + " (" + common::repr(file_path(i)) +
                                ") lists its coordinates out of place");
    }
  }
  if (dims > MAX_DIMENSIONS) throw InvalidVectorsError("vectors of " + std::to_string(dims) + " dimensions");
}

void write_vectors_file(const fs::path& path, const std::vector<SparseVector>& vectors) {
  const common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) throw common::os_error(errno, path);
  const std::uint64_t count = vectors.size();
  const std::uint64_t dims = vectors.front().dims;
  std::uint64_t entries = 0;
  for (const SparseVector& vector : vectors) entries += vector.values.size();
  const bool sparse = sparse_payload(count, entries) < count * (dims + 1) * 4;

  std::string buffer(HEADER_BYTES, '\0');
  std::memcpy(buffer.data(), sparse ? SPARSE_MAGIC : VECTOR_MAGIC, sizeof VECTOR_MAGIC);
  std::memcpy(buffer.data() + 8, &count, sizeof count);
  std::memcpy(buffer.data() + 16, &dims, sizeof dims);
  if (sparse) std::memcpy(buffer.data() + 24, &entries, sizeof entries);
  constexpr std::size_t FLUSH_AT = 1 << 20;
  auto flush = [&](bool always) {
    if (always || buffer.size() >= FLUSH_AT) {
      common::write_all(fd.get(), buffer, path);
      buffer.clear();
    }
  };
  auto append = [&](const auto& value) {
    buffer.append(reinterpret_cast<const char*>(&value), sizeof value);
    flush(false);
  };
  if (sparse) {
    std::uint64_t offset = 0;
    append(offset);
    for (const SparseVector& vector : vectors) {
      offset += vector.values.size();
      append(offset);
    }
    // Each vector's coordinates and values go in at once.
    std::vector<std::uint16_t> narrow;
    for (const SparseVector& vector : vectors) {
      narrow.assign(vector.coordinates.begin(), vector.coordinates.end());
      buffer.append(reinterpret_cast<const char*>(narrow.data()), narrow.size() * sizeof(std::uint16_t));
      flush(false);
    }
    if (entries % 2 != 0) append(std::uint16_t{0});
    for (const SparseVector& vector : vectors) {
      buffer.append(reinterpret_cast<const char*>(vector.values.data()),
                    vector.values.size() * sizeof(float));
      flush(false);
    }
  } else {
    Vector dense;
    for (const SparseVector& vector : vectors) {
      dense.assign(dims, 0.0f);
      for (std::size_t e = 0; e < vector.coordinates.size(); ++e)
        dense[vector.coordinates[e]] = vector.values[e];
      buffer.append(reinterpret_cast<const char*>(dense.data()), dense.size() * sizeof(float));
      flush(false);
    }
  }
  // The coordinates left out are +0 and add nothing to the sum.
  for (const SparseVector& vector : vectors) {
    double sum = 0;
    for (float x : vector.values) sum += static_cast<double>(x) * x;
    append(sum > 0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f);
  }
  flush(true);
  if (::fsync(fd.get()) != 0) throw common::os_error(errno, path);
}

// Creates the rows file of a new generation and opens its one transaction.
// The writer's calls come one at a time, so the connection takes no lock of
// its own: binding a row's fifteen columns took the connection's mutex for
// each of them.
common::Database open_rows(const fs::path& path) {
  common::Database db = common::Database::open_unshared(path);
  // A new file that nobody reads until the pointer names it: no journal is
  // needed, and the file is fsynced as a whole once written.
  db.exec(
      "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA page_size = 8192;"
      "CREATE TABLE rows (row INTEGER PRIMARY KEY, chunk_id TEXT, content_hash TEXT, file_hash TEXT, "
      "file_path TEXT, start_line INTEGER, end_line INTEGER, symbol_name TEXT, language TEXT, content "
      "TEXT, "
      "model_name TEXT, model_revision TEXT, query_prefix TEXT, doc_prefix TEXT, content_format INTEGER);"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
      "CREATE TABLE model_state (state BLOB NOT NULL);"
      "BEGIN");
  return db;
}

// Inserts rows in order, one at a time, each numbered by the rows inserted
// before it, and indexes them by path. Rows in path order (as a new table's
// are) are indexed as they go, each at the index's end; otherwise one sorted
// build at the end, which reads the rows back, costs less than keeping the
// index up to date row by row.
class RowInserter {
 public:
  RowInserter(common::Database& db, bool in_path_order) : db_(db), in_path_order_(in_path_order) {
    if (in_path_order_) db_.exec(INDEX_ROWS);
    insert_ = db_.prepare("INSERT INTO rows (row, " + std::string(ROW_COLUMNS) +
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  }

  // The columns' text stays in place until the step: it is bound, not
  // copied.
  void add(const RowColumns& r) {
    using common::LentText;
    // An empty view is empty text, never NULL, whatever its pointer.
    auto text = [](std::string_view view) { return LentText{view.data() ? view : std::string_view("")}; };
    auto lent = [&](const std::optional<std::string_view>& view) {
      return view ? std::optional<LentText>(text(*view)) : std::nullopt;
    };
    insert_.bind_all(static_cast<std::int64_t>(count_), text(r.chunk_id), text(r.content_hash),
                     text(r.file_hash), text(r.file_path), r.start_line, r.end_line, text(r.symbol_name),
                     text(r.language), text(r.content), text(r.model_name), text(r.model_revision),
                     lent(r.query_prefix), lent(r.doc_prefix), r.content_format);
    insert_.run();
    insert_.reset();
    ++count_;
  }

  std::size_t count() const { return count_; }

  // Ends the insertion: `inserted` (when set) is called once no row's
  // columns are read any more, then the index is built when the rows were
  // not in path order.
  void finish(const std::function<void()>& inserted) {
    insert_ = common::Statement();
    if (inserted) inserted();
    if (!in_path_order_) db_.exec(INDEX_ROWS);
  }

 private:
  static constexpr std::string_view INDEX_ROWS = "CREATE INDEX rows_by_path ON rows (file_path, start_line)";
  common::Database& db_;
  bool in_path_order_;
  common::Statement insert_;
  std::size_t count_ = 0;
};

// Whether rows [0, count) come in path order.
template <class ColumnsOf>
bool in_path_order(std::size_t count, ColumnsOf&& columns_of) {
  bool ordered = true;
  for (std::size_t i = 1; i < count && ordered; ++i) ordered = columns_of(i - 1).file_path <= columns_of(i).file_path;
  return ordered;
}

// Inserts rows [inserter.count(), count) in order, row i's columns being
// columns_of(i), and ends the insertion (see RowInserter::finish).
template <class ColumnsOf>
void insert_rest(RowInserter& inserter, std::size_t count, ColumnsOf&& columns_of,
                 const std::function<void()>& inserted = {}) {
  for (std::size_t i = inserter.count(); i < count; ++i) inserter.add(columns_of(i));
  inserter.finish(inserted);
}

// Inserts `count` rows in order, row i's columns being columns_of(i), and
// indexes them by path (see RowInserter).
template <class ColumnsOf>
void insert_rows(common::Database& db, std::size_t count, ColumnsOf&& columns_of,
                 const std::function<void()>& inserted = {}) {
  RowInserter inserter(db, in_path_order(count, columns_of));
  insert_rest(inserter, count, columns_of, inserted);
}

}  // namespace

RowColumns row_columns(const VectorRow& r) {
  auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  return RowColumns{.chunk_id = r.chunk_id,
                    .content_hash = r.content_hash,
                    .file_hash = r.file_hash,
                    .file_path = r.file_path,
                    .start_line = r.start_line,
                    .end_line = r.end_line,
                    .symbol_name = r.symbol_name,
                    .language = r.language,
                    .content = r.content,
                    .model_name = r.model_name,
                    .model_revision = r.model_revision,
                    .query_prefix = view(r.query_prefix),
                    .doc_prefix = view(r.doc_prefix),
                    .content_format = r.content_format};
}

namespace {

// Adds the row count.
void add_count(common::Database& db, std::size_t count) {
  db.prepare("INSERT INTO meta (key, value) VALUES ('count', ?)")
      .bind_all(static_cast<std::int64_t>(count))
      .run();
}

// Adds the model's state, commits and closes the rows file, and syncs it.
void close_rows(common::Database& db, const fs::path& path, std::string_view model_state) {
  if (!model_state.empty()) {
    auto insert_state = db.prepare("INSERT INTO model_state (state) VALUES (?)");
    insert_state.bind(1, common::Blob{model_state});
    insert_state.run();
  }
  db.exec("COMMIT");
  db.close();
  common::sync_path(path);
}

// The writers' lock of one table, held until the returned descriptor closes.
common::Fd lock_table(const fs::path& dir) {
  const fs::path path = dir / LOCK_NAME;
  common::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) throw common::os_error(errno, path);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw common::os_error(errno, path);
  }
  return fd;
}

// Removes every generation but `keep`, and pointer files left by a writer
// that died before its rename. A file that cannot be removed stays for the
// next writer; readers never look at it.
void remove_other_generations(const fs::path& dir, std::string_view keep) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool generation = common::starts_with(name, GENERATION_PREFIX) && !common::starts_with(name, keep);
    const bool stale_pointer =
        common::starts_with(name, std::string(CURRENT_NAME) + ".") && common::ends_with(name, ".tmp");
    if (generation || stale_pointer) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// --- search ----------------------------------------------------------------

struct Scored {
  float similarity;
  std::uint32_t row;
};

// Heap order: the worst candidate on top (lower similarity, then later row).
bool better(const Scored& a, const Scored& b) {
  return a.similarity > b.similarity || (a.similarity == b.similarity && a.row < b.row);
}

// dot(query, row) × inverse norm of the row, for `n` rows from `first`. Built
// for AVX2 and for the baseline; the loader picks one. Not under
// ThreadSanitizer: the loader runs the picker before the sanitizer's runtime
// is ready, and the picker's instrumented entry crashes the program.
#ifdef TREVIK_TSAN
#define TREVIK_SCORE_CLONES
#else
#define TREVIK_SCORE_CLONES __attribute__((target_clones("avx2", "default")))
#endif
TREVIK_SCORE_CLONES void score_block(const float* vectors, const float* inverse_norms, std::size_t dims,
                                     const float* query, std::size_t first, std::size_t n, float* out) {
  typedef float Lanes __attribute__((vector_size(32)));
  const std::size_t whole = dims / 8 * 8;
  for (std::size_t r = 0; r < n; ++r) {
    const float* v = vectors + (first + r) * dims;
    Lanes acc0 = {};
    Lanes acc1 = {};
    std::size_t i = 0;
    for (; i + 16 <= whole; i += 16) {
      Lanes a0, b0, a1, b1;
      std::memcpy(&a0, v + i, sizeof a0);
      std::memcpy(&b0, query + i, sizeof b0);
      std::memcpy(&a1, v + i + 8, sizeof a1);
      std::memcpy(&b1, query + i + 8, sizeof b1);
      acc0 += a0 * b0;
      acc1 += a1 * b1;
    }
    for (; i < whole; i += 8) {
      Lanes a0, b0;
      std::memcpy(&a0, v + i, sizeof a0);
      std::memcpy(&b0, query + i, sizeof b0);
      acc0 += a0 * b0;
    }
    acc0 += acc1;
    float dot = 0;
    for (int k = 0; k < 8; ++k) dot += acc0[k];
    for (; i < dims; ++i) dot += v[i] * query[i];
    out[r] = dot * inverse_norms[first + r];
  }
}

// The same for the sparse layout: only a row's listed coordinates count.
void score_sparse_block(const Generation& generation, const float* query, std::size_t first, std::size_t n,
                        float* out) {
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t row = first + r;
    float dot = 0;
    for (std::uint64_t e = generation.offsets[row]; e < generation.offsets[row + 1]; ++e)
      dot += generation.values[e] * query[generation.coordinates[e]];
    out[r] = dot * generation.inverse_norms[row];
  }
}

std::vector<Scored> nearest(const Generation& generation, const Vector& query, std::size_t limit,
                            std::size_t threads) {
  const std::size_t count = generation.count;
  limit = std::min(limit, count);
  if (limit == 0) return {};
  double sum = 0;
  for (float x : query) sum += static_cast<double>(x) * x;
  // A zero query is similar to nothing: every row scores 0, in stored order.
  const std::vector<float> zero(generation.dims, 0.0f);
  const float* q = sum > 0 ? query.data() : zero.data();

  const std::size_t parts =
      threads != 0 ? std::min(threads, count) : common::worker_count(count, ROWS_PER_SEARCH_THREAD);
  std::vector<std::vector<Scored>> heaps(parts);
  common::run_slices(count, parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
    std::vector<Scored>& heap = heaps[part];
    heap.reserve(limit + 1);
    float scores[SCORE_BLOCK];
    for (std::size_t at = begin; at < end; at += SCORE_BLOCK) {
      const std::size_t n = std::min(SCORE_BLOCK, end - at);
      if (generation.vectors != nullptr) {
        score_block(generation.vectors, generation.inverse_norms, generation.dims, q, at, n, scores);
      } else {
        score_sparse_block(generation, q, at, n, scores);
      }
      for (std::size_t r = 0; r < n; ++r) {
        const Scored candidate{scores[r], static_cast<std::uint32_t>(at + r)};
        if (heap.size() < limit) {
          heap.push_back(candidate);
          std::push_heap(heap.begin(), heap.end(), better);
        } else if (better(candidate, heap.front())) {
          std::pop_heap(heap.begin(), heap.end(), better);
          heap.back() = candidate;
          std::push_heap(heap.begin(), heap.end(), better);
        }
      }
    }
  });
  std::vector<Scored> all;
  for (const auto& heap : heaps) all.insert(all.end(), heap.begin(), heap.end());
  std::sort(all.begin(), all.end(), better);
  if (all.size() > limit) all.resize(limit);
  if (sum > 0) {
    const float inverse = static_cast<float>(1.0 / std::sqrt(sum));
    for (Scored& s : all) s.similarity *= inverse;
  }
  return all;
}

}  // namespace

// A generation being written: its name, its two files (removed unless it
// was published), the open rows file and the table's writers' lock.
struct GenerationWriter::Files {
  fs::path dir;
  std::string name;
  fs::path rows_path;
  fs::path vectors_path;
  common::Fd lock;
  common::Database db;
  std::unique_ptr<RowInserter> inserter;  // rows inserted ahead of write_rows()
  std::size_t rows = 0;                // rows written
  std::optional<std::size_t> vectors;  // vectors written
  bool published = false;

  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files() {
    if (published) return;
    inserter.reset();
    db.close();
    std::error_code ignored;
    if (!vectors_path.empty()) fs::remove(vectors_path, ignored);
    if (!rows_path.empty()) fs::remove(rows_path, ignored);
  }

  // Writes the vectors while `rows` ends the rows file on this thread; both
  // are done before either error is raised, the vectors' first.
  template <class Rows>
  void finish(const std::vector<SparseVector>& vectors, Rows&& rows) {
    std::future<void> vectors_written =
        std::async(std::launch::async, [&] { write_vectors_file(vectors_path, vectors); });
    std::exception_ptr rows_error;
    try {
      rows();
    } catch (...) {
      rows_error = std::current_exception();
    }
    vectors_written.get();
    if (rows_error) std::rethrow_exception(rows_error);
  }
};

GenerationWriter::GenerationWriter(SemanticStore& store, std::string_view slug)
    : files_(std::make_unique<Files>()) {
  files_->dir = table_dir(store.db_dir_, slug);
  store.connect();
  common::make_dirs(files_->dir);
  files_->lock = lock_table(files_->dir);
  files_->name = std::string(GENERATION_PREFIX) + common::uuid4_hex();
  files_->vectors_path = files_->dir / generation_file(files_->name, VECTORS_SUFFIX);
  files_->rows_path = files_->dir / generation_file(files_->name, ROWS_SUFFIX);
  files_->db = open_rows(files_->rows_path);
}

GenerationWriter::~GenerationWriter() = default;

void GenerationWriter::write_rows(std::size_t count, const std::function<RowColumns(std::size_t)>& row,
                                  const std::function<void()>& inserted,
                                  const std::function<std::string()>& model_state) {
  if (!files_->inserter) files_->inserter = std::make_unique<RowInserter>(files_->db, in_path_order(count, row));
  insert_rest(*files_->inserter, count, row, inserted);
  files_->inserter.reset();
  add_count(files_->db, count);
  // The rows start on their way to the disk while the state may still be
  // learnt; the state then follows, and one sync waits for both, while the
  // vectors may still be written.
  files_->db.exec("COMMIT");
  common::start_writeback(files_->rows_path);
  files_->db.exec("BEGIN");
  close_rows(files_->db, files_->rows_path, model_state ? model_state() : std::string());
  files_->rows = count;
}

void GenerationWriter::insert_row(const RowColumns& row, bool in_path_order) {
  if (!files_->inserter) files_->inserter = std::make_unique<RowInserter>(files_->db, in_path_order);
  files_->inserter->add(row);
}

std::size_t GenerationWriter::rows_inserted() const { return files_->inserter ? files_->inserter->count() : 0; }

void GenerationWriter::write_vectors(const std::vector<SparseVector>& vectors,
                                     const std::function<std::string_view(std::size_t)>& file_path) {
  validate_vectors(vectors, file_path);
  if (!vectors.empty()) write_vectors_file(files_->vectors_path, vectors);
  files_->vectors = vectors.size();
}

void GenerationWriter::finish() { check_count(files_->rows, files_->vectors.value_or(0)); }

void GenerationWriter::publish() {
  common::replace_file_bytes(files_->dir / CURRENT_NAME, files_->name + "\n");
  files_->published = true;
  generation_cache().forget(files_->dir);
  remove_other_generations(files_->dir, files_->name);
}

fs::path table_dir(const fs::path& db_dir, std::string_view slug) {
  check_slug(slug);
  return db_dir / (std::string(slug) + ".lance");
}

SemanticStore::SemanticStore(fs::path db_dir, StoreOptions options)
    : db_dir_(std::move(db_dir)), options_(options) {}

void SemanticStore::connect() {
  if (connected_) return;
  common::make_dirs(db_dir_);
  connected_ = true;
}

std::optional<TableIdentity> SemanticStore::table_identity(std::string_view slug) {
  const fs::path dir = table_dir(db_dir_, slug);
  connect();
  const GenerationPtr generation = open_generation(dir, slug);
  if (!generation || generation->count == 0) return std::nullopt;
  try {
    auto statement = generation->db.prepare(
        "SELECT model_name, model_revision, query_prefix, doc_prefix, content_format FROM rows "
        "ORDER BY row LIMIT 1");
    if (!statement.step()) return std::nullopt;
    if (statement.is_null(0) || statement.is_null(1)) unreadable(slug, "its first row names no model");
    return TableIdentity{
        .model_name = statement.column_text(0),
        .model_revision = statement.column_text(1),
        .query_prefix = statement.column_optional_text(2).value_or(""),
        .doc_prefix = statement.column_optional_text(3).value_or(""),
        .content_format = statement.column_optional_int(4).value_or(0),
    };
  } catch (const common::SqliteError& error) {
    unreadable(slug, error.what(), std::current_exception());
  }
}

RowsByPath SemanticStore::rows_by_path(std::string_view slug) {
  const fs::path dir = table_dir(db_dir_, slug);
  connect();
  RowsByPath out;
  const GenerationPtr generation = open_generation(dir, slug);
  if (!generation) return out;
  std::unordered_map<std::string, std::size_t> index;
  try {
    auto statement =
        generation->db.prepare("SELECT row, " + std::string(ROW_COLUMNS) + " FROM rows ORDER BY row");
    std::size_t expected = 0;
    while (statement.step()) {
      if (statement.column_int(0) != static_cast<std::int64_t>(expected) || expected >= generation->count) {
        unreadable(slug, "its rows are not numbered 0 to " + std::to_string(generation->count - 1));
      }
      VectorRow row = read_row(statement, 1, *generation, expected);
      auto [it, added] = index.emplace(row.file_path, out.size());
      if (added) out.emplace_back(row.file_path, std::vector<VectorRow>{});
      out[it->second].second.push_back(std::move(row));
      ++expected;
    }
    if (expected != generation->count) unreadable(slug, "it holds fewer rows than vectors");
  } catch (const common::SqliteError& error) {
    unreadable(slug, error.what(), std::current_exception());
  }
  return out;
}

namespace {

// The learnt state `generation` holds; empty when it was written without one.
std::string state_of(const Generation& generation, std::string_view slug) {
  try {
    if (!common::table_exists(generation.db, "model_state")) return {};
    auto statement = generation.db.prepare("SELECT state FROM model_state LIMIT 1");
    return statement.step() ? statement.column_blob(0) : std::string();
  } catch (const common::SqliteError& error) {
    unreadable(slug, error.what(), std::current_exception());
  }
}

}  // namespace

std::string SemanticStore::model_state(std::string_view slug) {
  const fs::path dir = table_dir(db_dir_, slug);
  connect();
  const GenerationPtr generation = open_generation(dir, slug);
  return generation ? state_of(*generation, slug) : std::string();
}

void SemanticStore::overwrite(std::string_view slug, const std::vector<VectorRow>& rows,
                              std::string_view model_state) {
  std::vector<SparseVector> vectors;
  vectors.reserve(rows.size());
  for (const VectorRow& row : rows) vectors.push_back(embeddings::to_sparse(row.vector));
  overwrite(slug, rows, vectors, model_state);
}

void SemanticStore::overwrite(std::string_view slug, const std::vector<VectorRow>& rows,
                              const std::vector<SparseVector>& vectors, std::string_view model_state) {
  const fs::path dir = table_dir(db_dir_, slug);
  connect();
  if (rows.empty() && vectors.empty()) {
    drop(slug);
    return;
  }
  check_count(rows.size(), vectors.size());
  validate_vectors(vectors, [&](std::size_t i) -> std::string_view { return rows[i].file_path; });
  GenerationWriter writer(*this, slug);
  GenerationWriter::Files& files = *writer.files_;
  // The two files are written side by side.
  files.finish(vectors, [&] {
    insert_rows(files.db, rows.size(), [&](std::size_t i) { return row_columns(rows[i]); });
    add_count(files.db, rows.size());
    close_rows(files.db, files.rows_path, model_state);
  });
  writer.publish();
}

std::vector<VectorRow> SemanticStore::search(std::string_view slug, const Vector& vector, std::size_t limit) {
  const fs::path dir = table_dir(db_dir_, slug);
  connect();
  const GenerationPtr generation = open_generation(dir, slug);
  if (!generation) return {};
  if (vector.size() != generation->dims) {
    throw InvalidVectorsError("the query vector has " + std::to_string(vector.size()) +
                              " dimensions, the table " + common::repr(slug) + " " +
                              std::to_string(generation->dims));
  }
  if (!std::all_of(vector.begin(), vector.end(), [](float x) { return std::isfinite(x); })) {
    throw InvalidVectorsError("the query vector has a value that is not finite");
  }
  const std::vector<Scored> best = nearest(*generation, vector, limit, options_.search_threads);
  std::vector<VectorRow> out;
  out.reserve(best.size());
  try {
    auto statement =
        generation->db.prepare("SELECT " + std::string(ROW_COLUMNS) + " FROM rows WHERE row = ?");
    for (const Scored& s : best) {
      statement.reset();
      statement.bind(1, static_cast<std::int64_t>(s.row));
      if (!statement.step()) unreadable(slug, "row " + std::to_string(s.row) + " is missing");
      VectorRow row = read_row(statement, 0, *generation, s.row);
      row.distance = 1.0 - static_cast<double>(s.similarity);
      out.push_back(std::move(row));
    }
  } catch (const common::SqliteError& error) {
    unreadable(slug, error.what(), std::current_exception());
  }
  return out;
}

embeddings::ModelPtr SemanticStore::with_learnt_state(std::string_view slug, const embeddings::ModelPtr& model) {
  const auto [name, revision] = model->identity();
  const auto [query_prefix, doc_prefix] = model->prefixes();
  const fs::path dir = table_dir(db_dir_, slug);
  connect();
  const GenerationPtr generation = open_generation(dir, slug);
  if (!generation) unreadable(slug, "it holds no learnt state of " + name + "@" + revision);
  std::string key;
  for (const std::string* part : {&name, &revision, &query_prefix, &doc_prefix}) {
    key += std::to_string(part->size()) + ":" + *part;
  }
  {
    common::MutexLock lock(generation->learnt_mutex);
    if (const auto found = generation->learnt.find(key); found != generation->learnt.end()) return found->second;
  }
  const std::string state = state_of(*generation, slug);
  if (state.empty()) unreadable(slug, "it holds no learnt state of " + name + "@" + revision);
  embeddings::ModelPtr learnt;
  try {
    learnt = model->with_state(state);
  } catch (const embeddings::EmbeddingError& error) {
    unreadable(slug, error.what(), std::current_exception());
  }
  common::MutexLock lock(generation->learnt_mutex);
  return generation->learnt.try_emplace(key, std::move(learnt)).first->second;
}

embeddings::ModelPtr with_stored_state(SemanticStore& store, std::string_view slug,
                                       embeddings::ModelPtr model) {
  if (!model->learns_from_chunks()) return model;
  return store.with_learnt_state(slug, model);
}

std::optional<VectorRow> SemanticStore::chunk_at(std::string_view slug, std::string_view file_path,
                                                 std::int64_t line) {
  const fs::path dir = table_dir(db_dir_, slug);
  connect();
  const GenerationPtr generation = open_generation(dir, slug);
  if (!generation) return std::nullopt;
  try {
    auto statement =
        generation->db.prepare("SELECT row, " + std::string(ROW_COLUMNS) +
                               " FROM rows WHERE file_path = ? AND start_line <= ? AND end_line >= ? "
                               "ORDER BY end_line - start_line, row LIMIT 1");
    statement.bind_all(file_path, line, line);
    if (!statement.step()) return std::nullopt;
    const auto row = static_cast<std::size_t>(statement.column_int(0));
    if (row >= generation->count) unreadable(slug, "row " + std::to_string(row) + " has no vector");
    VectorRow out = read_row(statement, 1, *generation, row);
    out.vector.clear();
    return out;
  } catch (const common::SqliteError& error) {
    unreadable(slug, error.what(), std::current_exception());
  }
}

void SemanticStore::drop(std::string_view slug) {
  const fs::path dir = table_dir(db_dir_, slug);
  connect();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    if (fs::exists(fs::symlink_status(dir, ec))) fs::remove(dir, ec);
    generation_cache().forget(dir);
    return;
  }
  const common::Fd lock = lock_table(dir);
  // Readers see the table gone the moment the pointer goes.
  if (::unlink((dir / CURRENT_NAME).c_str()) != 0 && errno != ENOENT) {
    throw common::os_error(errno, dir / CURRENT_NAME);
  }
  generation_cache().forget(dir);
  fs::remove_all(dir, ec);
  if (ec) throw common::os_error(ec.value(), dir);
}

}  // namespace trevik::semantic
