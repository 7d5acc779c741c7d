#include "common/sqlite.hpp"

#include <cstdio>
#include <utility>

namespace trevik::common {
namespace {

// Holds a connection's own (recursive) mutex for a scope. The error code
// and text are the connection's, not the calling thread's: another thread's
// call on a shared connection replaces (and frees) them. So every call whose
// failure is turned into an error runs under this lock together with the
// read of its text. A null connection or one without a mutex locks nothing.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(db ? sqlite3_db_mutex(db) : nullptr) {
    sqlite3_mutex_enter(mutex_);
  }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// Raises the failure of the call that returned `rc`; the caller holds the
// connection's ConnectionLock since that call, so the text is that call's.
// The message is copied into the exception before the lock is released.
[[noreturn]] void raise(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(msg ? msg : "unknown SQLite error", rc & 0xFF);
}

int flags_of(Database::Mode mode) {
  switch (mode) {
    case Database::Mode::ReadWriteCreate: return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case Database::Mode::ReadWrite: return SQLITE_OPEN_READWRITE;
    case Database::Mode::ReadOnly: return SQLITE_OPEN_READONLY;
  }
  return SQLITE_OPEN_READONLY;
}

// Set once, before the first connection initialises the library: no caller
// reads SQLite's memory statistics, and keeping them takes one lock shared
// by every connection on every allocation, which threads writing databases
// of their own at once then wait on. Each page cache allocates its pages as
// it needs them, instead of starting with a block of twenty that it links up
// at once: writing the block's twenty pages was a tenth of the page faults
// of a short command such as `trevik list`, which reads two or three pages.
void configure_library() {
  static const bool configured = [] {
    // Both are refused (harmlessly) once the library is initialised.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

// Opens in serialized mode (cached connections are shared between threads)
// unless `flags` asks for SQLITE_OPEN_NOMUTEX.
sqlite3* open_with(const std::string& name, int flags) {
  configure_library();
  sqlite3* db = nullptr;
  if ((flags & SQLITE_OPEN_NOMUTEX) == 0) flags |= SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqliteError(msg, rc & 0xFF);
  }
  sqlite3_extended_result_codes(db, 0);
  // A reader or writer that meets another process's lock waits for it.
  sqlite3_busy_timeout(db, DEFAULT_BUSY_TIMEOUT_MS);
  return db;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string sqlite_uri(const std::filesystem::path& path, std::string_view query) {
  std::string out = "file:";
  for (unsigned char c : path.native()) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  if (!query.empty()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

std::string read_only_uri(const std::filesystem::path& path, bool immutable) {
  return sqlite_uri(path, immutable ? "mode=ro&immutable=1" : "mode=ro");
}

Database Database::open(const std::filesystem::path& path, Mode mode) {
  std::string name = path.native();
  // Never let a plain path be read as a URI, even where URI names are on globally.
  if (name.starts_with("file:")) name = "./" + name;
  return Database(open_with(name, flags_of(mode)));
}

Database Database::open_unshared(const std::filesystem::path& path) {
  std::string name = path.native();
  if (name.starts_with("file:")) name = "./" + name;
  return Database(open_with(name, flags_of(Mode::ReadWriteCreate) | SQLITE_OPEN_NOMUTEX));
}

Database Database::open_uri(const std::string& uri, Mode mode) {
  return Database(open_with(uri, flags_of(mode) | SQLITE_OPEN_URI));
}

Database Database::open_read_only(const std::filesystem::path& path, bool immutable) {
  return open_uri(read_only_uri(path, immutable), Mode::ReadOnly);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::busy_timeout(int milliseconds) {
  const ConnectionLock lock(db_);
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) raise(db_, rc);
}

void Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* err = nullptr;
  const ConnectionLock lock(db_);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(msg, rc & 0xFF);
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const ConnectionLock lock(db_);
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) raise(db_, rc);
  if (!stmt) throw SqliteError("empty SQL statement", SQLITE_MISUSE);
  Statement result(db_, stmt);
  // One statement at a time: anything after it other than blanks and comments is refused.
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (used < sql.size()) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(sql.size() - used), &extra, nullptr);
    if (extra) {
      sqlite3_finalize(extra);
      throw SqliteError("You can only execute one statement at a time.", SQLITE_MISUSE);
    }
    if (rc != SQLITE_OK) raise(db_, rc);
  }
  return result;
}

std::int64_t Database::last_insert_rowid() const {
  const ConnectionLock lock(db_);
  return sqlite3_last_insert_rowid(db_);
}

int Database::changes() const {
  const ConnectionLock lock(db_);
  return sqlite3_changes(db_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The caller holds the connection's ConnectionLock since the call that
// returned `rc`.
void Statement::check(int rc) const {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) raise(db_, rc);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  const ConnectionLock lock(db_);
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  const ConnectionLock lock(db_);
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  const ConnectionLock lock(db_);
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  const ConnectionLock lock(db_);
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, LentText text) {
  const ConnectionLock lock(db_);
  check(sqlite3_bind_text64(stmt_, index, text.text.data(), text.text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, Blob blob) {
  const ConnectionLock lock(db_);
  if (blob.bytes.empty())
    check(sqlite3_bind_zeroblob(stmt_, index, 0));
  else
    check(sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

bool Statement::step() {
  const ConnectionLock lock(db_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc == SQLITE_ROW;
  raise(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

bool Statement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (is_null(index)) return std::nullopt;
  return column_text(index);
}

std::optional<std::int64_t> Statement::column_optional_int(int index) const {
  if (is_null(index)) return std::nullopt;
  return column_int(index);
}

std::string Statement::column_blob(int index) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

SqlValue Statement::column_value(int index) const {
  switch (column_type(index)) {
    case SQLITE_INTEGER: return column_int(index);
    case SQLITE_FLOAT: return column_double(index);
    case SQLITE_TEXT: return column_text(index);
    case SQLITE_BLOB: {
      const std::string b = column_blob(index);
      return std::vector<std::uint8_t>(b.begin(), b.end());
    }
    default: return nullptr;
  }
}

Transaction::Transaction(Database& db, bool immediate) : db_(db) {
  db_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // The transaction may already have been rolled back by SQLite itself.
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

bool table_exists(Database& db, std::string_view name) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  stmt.bind(1, name);
  return stmt.step();
}

std::string main_database_path(Database& db) {
  auto stmt = db.prepare("PRAGMA database_list");
  if (!stmt.step()) return "";
  return stmt.is_null(2) ? std::string() : stmt.column_text(2);
}

}  // namespace trevik::common
