#include "interfaces/registry.hpp"

#include "components/registry/registry_database.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "common/file_io.hpp"
#include "common/json_writer.hpp"
#include "common/slug.hpp"
#include "common/text.hpp"

namespace trevik::registry {
namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS repos (
  slug TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  language TEXT NOT NULL,
  status TEXT NOT NULL,
  commit_sha TEXT,
  last_indexed TEXT NOT NULL,
  semantic_indexed_at TEXT,
  scip_enabled INTEGER NOT NULL DEFAULT 1,
  semantic_declined INTEGER NOT NULL DEFAULT 0,
  semantic_include TEXT NOT NULL DEFAULT '[]',
  scheme_override TEXT,
  language_override TEXT,
  scip_state TEXT,
  scip_failure_reason TEXT,
  scip_failure_stderr TEXT,
  scip_failed_at_sha TEXT,
  status_origin TEXT,
  status_reason TEXT,
  status_stderr TEXT,
  tracked_files INTEGER,
  main_language TEXT
);
)sql";

// Column order of every row read; read_row follows it.
constexpr std::string_view SELECT_ROW =
    "SELECT slug, path, language, status, commit_sha, last_indexed, semantic_indexed_at, "
    "scip_enabled, semantic_declined, semantic_include, scheme_override, language_override, "
    "scip_state, scip_failure_reason, scip_failure_stderr, scip_failed_at_sha, "
    "status_origin, status_reason, status_stderr, tracked_files, main_language FROM repos";

std::string now_text() { return common::format_iso8601(common::now_utc()); }

common::TimePoint parse_time(const std::string& text, std::string_view slug, std::string_view column) {
  if (auto t = common::parse_iso8601(text)) return *t;
  throw RegistryError("registry row " + std::string(slug) + " has an unreadable " + std::string(column) +
                      " time: " + text);
}

// The prefixes as a JSON array. A prefix that is not UTF-8 is refused: JSON
// could only carry its bytes as lone surrogate escapes, which no reader
// accepts, so the row could never be read again.
std::string include_to_text(const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (!common::is_valid_utf8(prefix)) {
      throw RegistryError("semantic include prefix " + common::repr(prefix) + " is not valid UTF-8");
    }
  }
  common::JsonArray items(prefixes.begin(), prefixes.end());
  return common::write_json(common::JsonValue(std::move(items)), common::JsonStyle::Compact);
}

std::vector<std::string> include_from_text(const std::string& text, std::string_view slug) {
  try {
    return nlohmann::json::parse(text).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    throw RegistryError(
        "registry row " + std::string(slug) + " has unreadable semantic include prefixes: " + text,
        std::current_exception());
  }
}

RegisteredRepo read_row(const common::Statement& st) {
  RegisteredRepo row;
  row.slug = st.column_text(0);
  row.path = st.column_text(1);
  row.language = st.column_text(2);
  row.status = st.column_text(3);
  row.commit_sha = st.column_optional_text(4);
  row.last_indexed = parse_time(st.column_text(5), row.slug, "last_indexed");
  if (auto t = st.column_optional_text(6)) {
    row.semantic_indexed_at = parse_time(*t, row.slug, "semantic_indexed_at");
  }
  row.scip_enabled = st.column_int(7) != 0;
  row.semantic_declined = st.column_int(8) != 0;
  row.semantic_include = include_from_text(st.column_text(9), row.slug);
  row.scheme_override = st.column_optional_text(10);
  row.language_override = st.column_optional_text(11);
  row.scip_state = st.column_optional_text(12);
  row.scip_failure_reason = st.column_optional_text(13);
  row.scip_failure_stderr = st.column_optional_text(14);
  row.scip_failed_at_sha = st.column_optional_text(15);
  row.status_origin = st.column_optional_text(16);
  row.status_reason = st.column_optional_text(17);
  row.status_stderr = st.column_optional_text(18);
  row.tracked_files = st.column_optional_int(19);
  row.main_language = st.column_optional_text(20);
  return row;
}

// The stored SCIP stage record of `slug`, or none when there is no row or
// no record.
std::optional<ScipStageFields> stored_stage(common::Database& db, std::string_view slug) {
  auto st = db.prepare(
      "SELECT scip_state, scip_failure_reason, scip_failure_stderr, scip_failed_at_sha "
      "FROM repos WHERE slug = ?1");
  st.bind(1, slug);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return ScipStageFields{.state = st.column_text(0),
                         .failure_reason = st.column_optional_text(1),
                         .failure_stderr = st.column_optional_text(2),
                         .failed_at_sha = st.column_optional_text(3)};
}

constexpr std::string_view SET_TRACKED_FILES = "UPDATE repos SET tracked_files = ?1 WHERE slug = ?2";
constexpr std::string_view SET_MAIN_LANGUAGE = "UPDATE repos SET main_language = ?1 WHERE slug = ?2";
constexpr std::string_view SET_SEMANTIC_INDEXED = "UPDATE repos SET semantic_indexed_at = ?1 WHERE slug = ?2";

// Runs one UPDATE of a single slug ("?1" the value, "?2" the slug) in the
// transaction the caller holds; a slug without a row is left alone.
template <class T>
void update_in(common::Database& db, std::string_view sql, std::string_view slug, const T& value) {
  auto st = db.prepare(sql);
  st.bind(1, value).bind(2, slug);
  st.run();
}

// update_in in a transaction of its own.
template <class T>
void update_one(common::Database& db, std::string_view sql, std::string_view slug, const T& value) {
  common::Transaction tx(db, /*immediate=*/true);
  update_in(db, sql, slug, value);
  tx.commit();
}

// For as long as it lives, the connection's commits do not wait for the
// disk (when `unwaited`); its own settings are restored on every path. Such
// a commit appends its frames to the WAL and syncs nothing: not even the
// header of a WAL it begins afresh and, for a new WAL file, its folder, the
// two waits a commit at the NORMAL level still makes. It runs no automatic
// checkpoint either, which at the OFF level would copy pages into the
// database file without syncing the WAL before or the file after. The next
// commit that syncs (of any connection) or a checkpoint makes the frames
// durable with it. A power loss before that leaves the database file as it
// was and the WAL read up to its last intact commit frame, or not at all
// where its header was lost: the commit is taken back, nothing else.
class UnwaitedCommit {
 public:
  UnwaitedCommit(common::Database& db, bool unwaited) : db_(unwaited ? &db : nullptr) {
    if (db_ == nullptr) return;
    restore_level_ = pragma_value("synchronous", 2);
    restore_checkpoint_ = pragma_value("wal_autocheckpoint", 1000);
    db_->exec("PRAGMA wal_autocheckpoint = 0");
    db_->exec("PRAGMA synchronous = OFF");
  }
  ~UnwaitedCommit() {
    if (db_ == nullptr) return;
    try {
      db_->exec("PRAGMA synchronous = " + std::to_string(restore_level_));
      db_->exec("PRAGMA wal_autocheckpoint = " + std::to_string(restore_checkpoint_));
    } catch (const common::SqliteError&) {
      // Setting a level is refused only inside a transaction, which every
      // path has ended (committed or rolled back) by now.
    }
  }
  UnwaitedCommit(const UnwaitedCommit&) = delete;
  UnwaitedCommit& operator=(const UnwaitedCommit&) = delete;

 private:
  std::int64_t pragma_value(const std::string& name, std::int64_t fallback) {
    auto st = db_->prepare("PRAGMA " + name);
    return st.step() ? st.column_int(0) : fallback;
  }

  common::Database* db_;
  std::int64_t restore_level_ = 2;
  std::int64_t restore_checkpoint_ = 1000;
};

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A row is only written under a slug that satisfies the slug rule: every
// path built from a registered slug must stay inside its folder.
void check_slug(std::string_view slug) {
  if (!common::is_valid_slug(slug)) {
    throw RegistryError("invalid repository slug " + common::repr(slug) + ": " + common::slug_rule_text());
  }
}

// Text stored in a row must be UTF-8: every reader (the dashboard, the MCP
// tools, JSON output) hands it on as text. The value itself is named only
// when it is short, like a path.
void check_text(std::string_view slug, std::string_view field, std::string_view text, bool show = false) {
  if (common::is_valid_utf8(text)) return;
  throw RegistryError("the " + std::string(field) + (show ? " " + common::repr(text) : std::string()) +
                      " for " + common::repr(slug) + " is not valid UTF-8");
}

void check_optional_text(std::string_view slug, std::string_view field,
                         const std::optional<std::string>& text) {
  if (text) check_text(slug, field, *text);
}

// Whether closing `db` checkpoints the WAL (SQLite's default) or leaves it.
void set_checkpoint_on_close(common::Database& db, bool checkpoint) {
  const int rc =
      sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, checkpoint ? 0 : 1, nullptr);
  if (rc != SQLITE_OK) throw common::SqliteError(sqlite3_errstr(rc), rc);
}

// What a waiting connection can see of other writers' progress: every
// commit writes frames into the WAL, growing it or, once a checkpoint let it
// restart, rewriting it, so its size or time of change moves.
struct WalMark {
  bool exists = false;
  off_t size = 0;
  struct timespec changed {};
  bool operator==(const WalMark& other) const {
    return exists == other.exists && size == other.size && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

WalMark wal_mark(const char* wal_path) {
  struct stat st {};
  if (wal_path == nullptr || ::stat(wal_path, &st) != 0) return {};
  return {.exists = true, .size = st.st_size, .changed = st.st_mtim};
}

// The longest a connection waits for the write lock while others keep
// committing.
constexpr std::chrono::milliseconds BUSY_WAIT_LIMIT{60'000};

// The busy handler of a registry connection (`handle`, its sqlite3*): it
// waits for the write lock until no other connection has committed for
// BUSY_TIMEOUT_MS, and BUSY_WAIT_LIMIT at the most. A plain time-out failed
// writers that other processes kept out by committing back to back: SQLite
// polls the lock, and a writer that ends one transaction and begins the
// next takes it again before a waiter asleep between polls sees it free,
// so at a high load a waiter could go 5 seconds without a turn while the
// others made steady progress. A holder that commits nothing for that long
// still fails the waiter as the time-out did. `count` is 0 at the first
// call of each wait, which runs on the thread of the statement that waits.
int wait_while_others_commit(void* handle, int count) {
  struct Wait {
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point progress;
    WalMark mark;
  };
  thread_local Wait wait;
  auto* db = static_cast<sqlite3*>(handle);
  const auto now = std::chrono::steady_clock::now();
  const WalMark mark = wal_mark(sqlite3_filename_wal(sqlite3_db_filename(db, "main")));
  if (count == 0) {
    wait = {.start = now, .progress = now, .mark = mark};
  } else if (!(mark == wait.mark)) {
    wait.mark = mark;
    wait.progress = now;
  }
  if (now - wait.progress >= std::chrono::milliseconds(BUSY_TIMEOUT_MS) ||
      now - wait.start >= BUSY_WAIT_LIMIT) {
    return 0;
  }
  // Short naps: the lock is free only for the moment between two of
  // another writer's transactions.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + count, 10)));
  return 1;
}

}  // namespace

void close_registry_database(common::Database& db) {
  if (!db.is_open()) return;
  const std::string file = common::main_database_path(db);
  std::error_code ec;
  const std::uintmax_t wal_bytes = file.empty() ? 0 : std::filesystem::file_size(file + "-wal", ec);
  if (!ec && wal_bytes > WAL_CHECKPOINT_BYTES) {
    try {
      set_checkpoint_on_close(db, true);
    } catch (const common::SqliteError&) {
      // The WAL stays for a later close to checkpoint.
    }
  }
  db.close();
}

namespace {

// Runs `open`; a SQLite error it raises is raised again with the registry's
// path before its message and the same code, so that a damaged or foreign
// file in the registry's place is named ("<path>: file is not a database").
template <class Open>
auto naming_the_file(const std::filesystem::path& path, Open open) {
  try {
    return open();
  } catch (const common::SqliteError& e) {
    throw common::SqliteError(path.string() + ": " + e.what(), e.code(), std::current_exception());
  }
}

common::Database open_registry_tables(const std::filesystem::path& path, std::string_view schema,
                                      std::initializer_list<std::string_view> tables) {
  common::make_parent_dirs(path);
  common::Database db = common::Database::open(path, common::Database::Mode::ReadWriteCreate);
  if (const int rc = sqlite3_busy_handler(db.handle(), wait_while_others_commit, db.handle());
      rc != SQLITE_OK) {
    throw common::SqliteError(sqlite3_errstr(rc), rc);
  }
  // Switching a new database to WAL needs an exclusive lock, and SQLite
  // answers "database is locked" at once, without waiting, when another
  // process opening the same new file holds a shared one; retry for as long
  // as the busy time-out would have waited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  for (;;) {
    try {
      db.exec("PRAGMA journal_mode=WAL");
      break;
    } catch (const common::SqliteError& e) {
      if (e.code() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Closing checkpoints nothing unless the WAL is large (see
  // close_registry_database).
  set_checkpoint_on_close(db, false);
  bool present = true;
  for (std::string_view table : tables) present = present && common::table_exists(db, table);
  if (!present) {
    common::Transaction tx(db, /*immediate=*/true);
    db.exec(schema);
    tx.commit();
  }
  return db;
}

}  // namespace

common::Database open_registry_database(const std::filesystem::path& path, std::string_view schema,
                                        std::initializer_list<std::string_view> tables) {
  return naming_the_file(path, [&] { return open_registry_tables(path, schema, tables); });
}

namespace {

// Whether the repos table has its newest column, main_language: false for
// a database without the table, too.
bool has_current_schema(common::Database& db) {
  return db.prepare("SELECT 1 FROM pragma_table_info('repos') WHERE name = 'main_language'").step();
}

// A registry written before the main_language column existed gets it.
void add_main_language_column(common::Database& db) {
  if (has_current_schema(db)) return;
  try {
    db.exec("ALTER TABLE repos ADD COLUMN main_language TEXT");
  } catch (const common::SqliteError&) {
    // Another process opening the same registry added it first.
    if (!has_current_schema(db)) throw;
  }
}

}  // namespace

Registry::Registry(const std::filesystem::path& path) : db_(open_registry_database(path, SCHEMA, {"repos"})) {
  add_main_language_column(db_);
}

void create_registry_file(const std::filesystem::path& path) {
  common::make_parent_dirs(path);
  // What an earlier attempt under this name left goes first: a journal
  // beside the new file would be taken for its own.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string name = path.string() + suffix;
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) throw common::os_error(errno, name);
  }
  // The tables are made in memory and the database's image is written out
  // whole, as a database in WAL mode (bytes 18 and 19 of its header, the
  // versions a reader and a writer need, are 2 in WAL mode and 1 otherwise):
  // made in the file, the switch to WAL, the tables and the close's
  // checkpoint created and removed a journal, a WAL and its index beside it,
  // each a change of the folder on the run's path.
  std::string image;
  {
    common::Database db = common::Database::open(":memory:");
    db.exec(SCHEMA);
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(db.handle(), "main", &size, 0);
    if (bytes == nullptr) throw common::SqliteError("cannot serialize the new registry", SQLITE_NOMEM);
    image.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
  }
  if (image.size() < 100) throw common::SqliteError("the new registry has no header", SQLITE_CORRUPT);
  image[18] = image[19] = 2;
  common::write_file_bytes(path, image);
  common::sync_path(path);
}

void install_registry_file(const std::filesystem::path& prepared, const std::filesystem::path& registry) {
  // A journal or WAL left at the registry's name (a registry deleted
  // without them: its WAL stays after every close) would be replayed into
  // the prepared file, which has pages; the open that creates an empty file
  // discards them instead.
  std::error_code ec;
  for (const char* suffix : {"-wal", "-journal"}) {
    if (std::filesystem::exists(registry.string() + suffix, ec) || ec) {
      ::unlink(prepared.c_str());
      return;
    }
  }
  const int linked = ::link(prepared.c_str(), registry.c_str());
  const int error = errno;
  ::unlink(prepared.c_str());
  if (linked != 0 && error != EEXIST) throw common::os_error(error, registry);
}

Registry Registry::open_for_reading(const std::filesystem::path& path) {
  try {
    common::Database db = common::Database::open(path, common::Database::Mode::ReadOnly);
    db.busy_timeout(BUSY_TIMEOUT_MS);
    if (naming_the_file(path, [&] { return has_current_schema(db); })) return Registry(std::move(db));
  } catch (const common::SqliteError& e) {
    // No file to read (or a folder in its place, which the full open reports).
    if (e.code() != SQLITE_CANTOPEN) throw;
  }
  return Registry(path);
}

common::Database& Registry::db() {
  if (!db_.is_open()) throw RegistryError("the registry is closed");
  return db_;
}

void Registry::close() { close_registry_database(db_); }

std::optional<RegisteredRepo> Registry::get(std::string_view slug) {
  auto st = db().prepare(std::string(SELECT_ROW) + " WHERE slug = ?1");
  st.bind(1, slug);
  if (!st.step()) return std::nullopt;
  return read_row(st);
}

std::vector<RegisteredRepo> Registry::list() {
  auto st = db().prepare(std::string(SELECT_ROW) + " ORDER BY slug");
  std::vector<RegisteredRepo> rows;
  while (st.step()) rows.push_back(read_row(st));
  return rows;
}

void Registry::upsert(std::string_view slug, std::string_view path, std::string_view language,
                      const std::optional<std::string>& commit, std::string_view status,
                      const UpsertOptions& options) {
  common::Database& conn = db();
  check_slug(slug);
  check_text(slug, "path", path, /*show=*/true);
  check_text(slug, "language", language, /*show=*/true);
  check_optional_text(slug, "commit", commit);
  check_text(slug, "status", status, /*show=*/true);
  check_optional_text(slug, "scheme override", options.scheme_override);
  check_optional_text(slug, "language override", options.language_override);
  check_optional_text(slug, "status reason", options.status_reason);
  if (options.main_language) check_text(slug, "main language", *options.main_language, /*show=*/true);
  if (const auto& stage = options.scip_stage) {
    check_text(slug, "SCIP stage state", stage->state);
    check_optional_text(slug, "SCIP failure reason", stage->failure_reason);
    check_optional_text(slug, "SCIP failure output", stage->failure_stderr);
    check_optional_text(slug, "SCIP failed-at commit", stage->failed_at_sha);
  }
  const std::string include = include_to_text(options.semantic_include);
  const UnwaitedCommit unwaited(conn, !options.wait_for_disk);
  common::Transaction tx(conn, /*immediate=*/true);
  const std::optional<ScipStageFields> stage =
      options.scip_stage ? options.scip_stage : stored_stage(conn, slug);
  std::optional<std::string> origin;
  std::optional<std::string> output;
  if (status == DEGRADED_STATUS) {
    origin = ORIGIN_SCIP_DEGRADED;
    if (stage) output = stage->failure_stderr;
  }
  auto st = conn.prepare(R"sql(
INSERT INTO repos (slug, path, language, commit_sha, status, last_indexed, scheme_override,
                   semantic_include, language_override, scip_enabled, status_reason,
                   status_origin, status_stderr, scip_state, scip_failure_reason,
                   scip_failure_stderr, scip_failed_at_sha)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)
ON CONFLICT (slug) DO UPDATE SET
  path = excluded.path, language = excluded.language, commit_sha = excluded.commit_sha,
  status = excluded.status, last_indexed = excluded.last_indexed,
  scheme_override = excluded.scheme_override, semantic_include = excluded.semantic_include,
  language_override = excluded.language_override, scip_enabled = excluded.scip_enabled,
  status_reason = excluded.status_reason, status_origin = excluded.status_origin,
  status_stderr = excluded.status_stderr, scip_state = excluded.scip_state,
  scip_failure_reason = excluded.scip_failure_reason,
  scip_failure_stderr = excluded.scip_failure_stderr,
  scip_failed_at_sha = excluded.scip_failed_at_sha
)sql");
  st.bind(1, slug).bind(2, path).bind(3, language).bind(4, commit).bind(5, status);
  st.bind(6, now_text());
  st.bind(7, options.scheme_override);
  st.bind(8, include);
  st.bind(9, options.language_override);
  st.bind(10, options.scip_enabled ? 1 : 0);
  st.bind(11, options.status_reason).bind(12, origin).bind(13, output);
  if (stage) {
    st.bind(14, stage->state).bind(15, stage->failure_reason).bind(16, stage->failure_stderr);
    st.bind(17, stage->failed_at_sha);
  } else {
    for (int i = 14; i <= 17; ++i) st.bind(i, nullptr);
  }
  st.run();
  if (options.main_language) update_in(conn, SET_MAIN_LANGUAGE, slug, *options.main_language);
  if (options.tracked_files) update_in(conn, SET_TRACKED_FILES, slug, *options.tracked_files);
  if (options.semantic_indexed) update_in(conn, SET_SEMANTIC_INDEXED, slug, now_text());
  tx.commit();
}

void Registry::mark_tracked_files(std::string_view slug, std::int64_t count) {
  update_one(db(), SET_TRACKED_FILES, slug, count);
}

void Registry::mark_main_language(std::string_view slug, std::string_view language) {
  check_text(slug, "main language", language, /*show=*/true);
  update_one(db(), SET_MAIN_LANGUAGE, slug, language);
}

void Registry::mark_semantic_indexed(std::string_view slug) {
  update_one(db(), SET_SEMANTIC_INDEXED, slug, now_text());
}

void Registry::set_semantic_declined(std::string_view slug, bool declined) {
  update_one(db(), "UPDATE repos SET semantic_declined = ?1 WHERE slug = ?2", slug,
             std::int64_t{declined ? 1 : 0});
}

void Registry::record_failure(std::string_view slug, std::string_view path, std::string_view language,
                              std::string_view origin, std::string_view reason, std::string_view text) {
  common::Database& conn = db();
  check_slug(slug);
  check_text(slug, "path", path, /*show=*/true);
  check_text(slug, "language", language, /*show=*/true);
  check_text(slug, "status origin", origin, /*show=*/true);
  check_text(slug, "failure reason", reason);
  check_text(slug, "failure output", text);
  common::Transaction tx(conn, /*immediate=*/true);
  auto st = conn.prepare(R"sql(
INSERT INTO repos (slug, path, language, status, last_indexed, status_origin, status_reason,
                   status_stderr)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT (slug) DO UPDATE SET
  path = excluded.path, language = excluded.language, status = excluded.status,
  last_indexed = excluded.last_indexed, status_origin = excluded.status_origin,
  status_reason = excluded.status_reason, status_stderr = excluded.status_stderr
)sql");
  st.bind_all(slug, path, language, std::string_view(FAILED_STATUS), now_text(), origin, reason, text);
  st.run();
  tx.commit();
}

bool Registry::forget(std::string_view slug) {
  common::Database& conn = db();
  common::Transaction tx(conn, /*immediate=*/true);
  auto st = conn.prepare("DELETE FROM repos WHERE slug = ?1");
  st.bind(1, slug);
  st.run();
  const bool removed = conn.changes() > 0;
  tx.commit();
  return removed;
}

std::string origin_of(const RegisteredRepo& row) {
  if (non_empty(row.status_origin)) return *row.status_origin;
  if (row.status == FAILED_STATUS) return ORIGIN_FAILED_HARD;
  if (row.status == DEGRADED_STATUS) return ORIGIN_SCIP_DEGRADED;
  if (row.status == SEARCH_ONLY_STATUS) return "legacy-search-only";
  if (row.status == INDEXING_STATUS) return "interrupted-or-running";
  if (row.status == PARTIAL_STATUS) return "partial-extraction";
  return row.status;
}

std::optional<std::string> recovery_for(const RegisteredRepo& row) {
  const std::string reindex = "trevik reindex " + row.slug;
  if (row.status == FAILED_STATUS) {
    return "fix the cause of the failure, then run `" + reindex + "`";
  }
  if (row.status == DEGRADED_STATUS) {
    // setup.sh installs the TypeScript and Python indexers only; the others
    // are the user's to put on PATH.
    std::string install = "fix or install the SCIP tools for " + row.language;
    if (row.language == "java") install += " (setup.sh does not install scip-java: put it on PATH)";
    if (row.language == "swift") install += " (setup.sh does not install scip-swift: put it on PATH)";
    return install + ", then run `" + reindex + " --scip`; or turn SCIP off with `" + reindex + " --no-scip`";
  }
  if (row.status == SEARCH_ONLY_STATUS) {
    return "run `" + reindex + "` to build the navigation index";
  }
  if (row.status == INDEXING_STATUS) {
    return "if no index run is in progress, the last one was interrupted: run `" + reindex + "`";
  }
  return std::nullopt;
}

}  // namespace trevik::registry
