// Thin RAII layer over the SQLite C API. Errors raise SqliteError (message is
// sqlite3_errmsg text) carrying the primary result code.
//
// Ownership: a Database owns its connection and closes it when destroyed (or
// on close()); a Statement must not outlive the Database that prepared it; a
// Transaction borrows its Database for its own lifetime.
//
// Threads: connections are opened in SQLite's serialized mode, so one
// Database may be called from several threads (the calls take turns); the
// process-wide snapshot caches share connections this way. A Statement is
// used by one thread at a time: prepare one per thread. A Transaction is the
// connection's, not the thread's: while one is open, every statement on that
// connection, from any thread, runs inside it, so a connection shared between
// threads is only read outside transactions (writers open their own
// connection, e.g. one Registry per request).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace trevik::common {

class SqliteError : public Error {
 public:
  SqliteError(const std::string& message, int code, std::exception_ptr cause = nullptr)
      : Error(message, cause, "SqliteError"), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A bound parameter or a column value.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
// Blob parameters are passed as Blob to tell them from text.
struct Blob {
  std::string_view bytes;
};
// Text bound without a copy: the caller keeps the bytes unchanged until the
// parameter is bound again or the statement is finalised.
struct LentText {
  std::string_view text;
};

// "file:" URI for a path, with "%", "?" and "#" (and any byte outside the
// unreserved/"/" set) percent-encoded, plus the given query, e.g.
// sqlite_uri("/a b/x.db", "mode=ro&immutable=1").
std::string sqlite_uri(const std::filesystem::path& path, std::string_view query);
// The read-only URI of a path: "file:<path>?mode=ro", plus "&immutable=1"
// when the file never changes while it is open (a published snapshot).
std::string read_only_uri(const std::filesystem::path& path, bool immutable = false);

class Statement;

// Every connection waits this long for another connection's lock before a
// call fails with SQLITE_BUSY ("database is locked"); busy_timeout() changes
// it for one connection.
inline constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;

class Database {
 public:
  enum class Mode { ReadWriteCreate, ReadWrite, ReadOnly };

  // Opens a file path (no URI interpretation).
  static Database open(const std::filesystem::path& path, Mode mode = Mode::ReadWriteCreate);
  // Opens a "file:" URI (SQLITE_OPEN_URI), e.g. from sqlite_uri().
  static Database open_uri(const std::string& uri, Mode mode = Mode::ReadOnly);
  // Read-only "mode=ro" (and "immutable=1" when immutable) URI connection.
  static Database open_read_only(const std::filesystem::path& path, bool immutable = false);
  // Opens (creating) a file path for one thread at a time: the connection and
  // its statements take no lock of their own, so they must never be called
  // from two threads at once.
  static Database open_unshared(const std::filesystem::path& path);

  Database() = default;
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool is_open() const { return db_ != nullptr; }
  void close();
  sqlite3* handle() const { return db_; }

  void busy_timeout(int milliseconds);
  // Runs one or more statements with no parameters and no results.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, Blob blob);
  Statement& bind(int index, LentText text);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds all arguments from index 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances; true while a row is available.
  bool step();
  // Runs to completion (for statements without results).
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int index) const;
  bool is_null(int index) const;
  int column_type(int index) const;  // SQLITE_INTEGER, ...
  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;  // bytes as stored
  std::optional<std::string> column_optional_text(int index) const;
  std::optional<std::int64_t> column_optional_int(int index) const;
  std::string column_blob(int index) const;  // raw bytes
  SqlValue column_value(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Whether a table of exactly this name exists in the main schema.
bool table_exists(Database& db, std::string_view name);
// The main database's file path; empty for an in-memory or temporary one.
std::string main_database_path(Database& db);

// BEGIN (IMMEDIATE) on construction; ROLLBACK in the destructor unless commit()
// was called.
class Transaction {
 public:
  explicit Transaction(Database& db, bool immediate = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace trevik::common
