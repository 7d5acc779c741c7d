/*
 * Exercises the SQLite wrapper against real database files: URI building, open modes, binding and
 * reading values, error reporting, locking, transactions and handle moves. Fixture tests work in a
 * temporary directory and open connections there; a connection yields statements, which are bound,
 * then stepped or run, and failures surface as SqliteError with a code and a message. Where a
 * second connection must see data, the first one closes or commits beforehand. The two concurrency
 * tests give each thread its own result slot and check the slots only after joining.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "support/temp_repo.hpp"

namespace trevik::common {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initialiser calls temp_.path(): members are built in
  // declaration order.
  test_support::TempDir temp_{"trevik-sqlite-"};
  const fs::path dir_ = temp_.path();
};

TEST(SqliteUri, PercentEncodesUnsafeBytes) {
  struct UriCase {
    const char* path;
    const char* query;
    const char* uri;
  };
  // "?", "#" and "%" would otherwise start a query, a fragment or an escape. The accented letter
  // is two UTF-8 bytes, C3 A9, and so becomes two escapes. An empty query drops the "?" as well,
  // and a relative path gains no leading slash.
  const std::vector<UriCase> cases = {
      {"/a b/x.db", "mode=ro&immutable=1", "file:/a%20b/x.db?mode=ro&immutable=1"},
      {"/d/what?#%.db", "mode=ro", "file:/d/what%3F%23%25.db?mode=ro"},
      {"/d/caf\u00e9~_-.db", "", "file:/d/caf%C3%A9~_-.db"},
      {"rel/x.db", "mode=ro", "file:rel/x.db?mode=ro"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlite_uri(c.path, c.query), c.uri);
}

TEST(SqliteUri, ReadOnlyUri) {
  EXPECT_EQ(read_only_uri("/data/scip/p/r/b/index-x.db", /*immutable=*/true),
            "file:/data/scip/p/r/b/index-x.db?mode=ro&immutable=1");
  // Left unencoded, the first "?" would end the path, and the URI would name /d.
  EXPECT_EQ(read_only_uri("/d?a#t%a/index-x.db", true), "file:/d%3Fa%23t%25a/index-x.db?mode=ro&immutable=1");
  EXPECT_EQ(read_only_uri("/d/x.db"), "file:/d/x.db?mode=ro");
}

TEST_F(SqliteTest, TableExistsAndMainDatabasePath) {
  Database db = Database::open(dir_ / "t.db");
  // One exec call runs several statements, whereas prepare refuses a second one, as a later test
  // shows.
  db.exec("CREATE TABLE documents (x); CREATE VIEW v AS SELECT 1; CREATE TEMP TABLE temp_only (x)");
  EXPECT_TRUE(table_exists(db, "documents"));
  EXPECT_FALSE(table_exists(db, "v"));          // a view is no table
  EXPECT_FALSE(table_exists(db, "temp_only"));  // only the main schema counts
  // A prefix of an existing table name must not match.
  EXPECT_FALSE(table_exists(db, "document"));
  EXPECT_EQ(main_database_path(db), (dir_ / "t.db").string());
  // An in-memory database has no file behind it, hence the empty path.
  Database memory = Database::open(":memory:");
  EXPECT_EQ(main_database_path(memory), "");
}

TEST_F(SqliteTest, ReadOnlyOpenOfAPathWithUriMetacharacters) {
  const fs::path sub = dir_ / "a b?c#d%e";
  fs::create_directories(sub);
  const fs::path file = sub / "x.db";
  {
    // The block closes the writer before the read-only opens, since an immutable connection
    // assumes that the file does not change.
    Database db = Database::open(file);
    db.exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('hello');");
  }
  for (bool immutable : {false, true}) {
    Database ro = Database::open_read_only(file, immutable);
    Statement s = ro.prepare("SELECT v FROM t");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_text(0), "hello");
    try {
      ro.exec("INSERT INTO t VALUES ('no')");
      ADD_FAILURE() << "write through a read-only connection";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.code(), SQLITE_READONLY);
    }
  }
  // The read-only open never creates a file.
  EXPECT_THROW(Database::open_read_only(sub / "missing.db"), SqliteError);
  EXPECT_FALSE(fs::exists(sub / "missing.db"));
  // Nothing was created next to the encoded name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SqliteTest, BindAndReadEveryValueType) {
  Database db = Database::open(dir_ / "t.db");
  db.exec("CREATE TABLE t(a, b, c, d, e, f)");
  // The length is explicit because the data starts with a NUL, at which a plain literal would end.
  const std::string blob("\0\x01\xff", 3);
  std::optional<std::string> none;
  // 1 << 40 does not fit in 32 bits, so a narrowed bind or read would show. The temporaries live
  // until the end of the full expression, which includes run(), so they outlast the insert.
  db.prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)")
      .bind_all(std::int64_t{1} << 40, 2.5, std::string("t\u00e9xt"), Blob{blob}, none, Blob{""})
      .run();
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);
  // typeof(f) is evaluated by SQLite, so it tells how the value was stored, not how the wrapper
  // reads it back.
  Statement s = db.prepare("SELECT a, b, c, d, e, f, typeof(f) FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_count(), 7);
  // Columns count from 0, but bind parameters from 1, as in count.bind(1, ...) below.
  EXPECT_EQ(s.column_name(2), "c");
  EXPECT_EQ(s.column_int(0), std::int64_t{1} << 40);
  EXPECT_EQ(s.column_double(1), 2.5);
  EXPECT_EQ(s.column_text(2), "t\u00e9xt");
  EXPECT_EQ(s.column_blob(3), blob);
  EXPECT_EQ(s.column_value(3), (SqlValue{std::vector<std::uint8_t>{0, 1, 255}}));
  EXPECT_TRUE(s.is_null(4));
  EXPECT_EQ(s.column_optional_text(4), std::nullopt);
  EXPECT_EQ(s.column_optional_int(0), std::int64_t{1} << 40);
  EXPECT_EQ(s.column_text(6), "blob");  // an empty blob stays a blob, not NULL
  EXPECT_FALSE(s.step());

  s.reset();
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_type(0), SQLITE_INTEGER);

  // reset keeps the bindings: the statement runs again with the same values.
  Statement count = db.prepare("SELECT count(*) FROM t WHERE a = ?");
  count.bind(1, std::int64_t{1} << 40);
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int(0), 1);
  count.reset();
  // Had reset cleared the binding, the condition would be a = NULL, which matches no row, and the
  // count would be 0.
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int(0), 1);
}

TEST_F(SqliteTest, ErrorsCarryMessageAndPrimaryCode) {
  Database db = Database::open(dir_ / "t.db");
  db.exec("CREATE TABLE t(k TEXT PRIMARY KEY)");
  db.prepare("INSERT INTO t VALUES (?)").bind(1, "x").run();
  try {
    db.prepare("INSERT INTO t VALUES (?)").bind(1, "x").run();
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const SqliteError& e) {
    // SQLite also has extended codes that tell kinds of constraint failure apart; code() must give
    // the primary one.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(std::string(e.what()), "UNIQUE constraint failed: t.k");
  }
  EXPECT_THROW(db.prepare("SELECT * FROM missing"), SqliteError);
  // SQLite itself compiles just the first statement of a text and leaves the rest, so the wrapper
  // has to look at the tail. A tail holding only a comment is accepted.
  EXPECT_THROW(db.prepare("SELECT 1; SELECT 2"), SqliteError);
  EXPECT_NO_THROW(db.prepare("SELECT 1; -- trailing comment"));
  EXPECT_THROW(Database::open(dir_ / "no-such-dir" / "x.db"), SqliteError);
  // ReadWrite requires an existing file; the default mode, used on new paths above, creates it.
  EXPECT_THROW(Database::open(dir_ / "absent.db", Database::Mode::ReadWrite), SqliteError);
}

// One connection shared by threads, as the snapshot connection cache shares
// it: each failure carries its own call's message, read before another
// thread's call on the connection replaces (and frees) the error text.
TEST_F(SqliteTest, SharedConnectionErrorsKeepTheirOwnMessage) {
  Database db = Database::open(dir_ / "t.db");
  db.exec("CREATE TABLE t(k TEXT PRIMARY KEY)");
  db.exec("INSERT INTO t VALUES ('taken')");
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 400;
  // One slot per thread, so no lock is needed. An empty slot means no fault so far, and the first
  // fault ends that thread's loop.
  std::vector<std::string> faults(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is copied because the loop goes on changing it; the other captures are references that
    // stay valid until the join.
    threads.emplace_back([&, t] {
      const std::string table = "missing_table_of_thread_" + std::to_string(t);
      const std::string expected = "no such table: " + table;
      for (int i = 0; i < ROUNDS && faults[t].empty(); ++i) {
        try {
          // Even threads fail in prepare, each with its own table name, and odd ones in a step. A
          // message taken from another call is therefore recognisable, such as thread 2 reading
          // "missing_table_of_thread_4".
          if (t % 2 == 0) {
            db.prepare("SELECT * FROM " + table);
          } else {
            // A failing step and a failing bind-free prepare alternate with
            // successful calls, which reset the connection's error text.
            db.prepare("SELECT count(*) FROM t").run();
            db.prepare("INSERT INTO t VALUES ('taken')").run();
          }
          faults[t] = "no error raised";
        } catch (const SqliteError& e) {
          const std::string got = e.what();
          const std::string want = t % 2 == 0 ? expected : "UNIQUE constraint failed: t.k";
          if (got != want) faults[t] = "got '" + got + "', want '" + want + "'";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

// Readers, in threads of this process and in another process, of a
// database whose writer (a third process) holds its write lock for a while:
// every reader waits for the commit and sees it, none fails as locked.
TEST_F(SqliteTest, ReadersWaitForAnotherProcesssWriteLock) {
  const fs::path path = dir_ / "t.db";
  {
    // Closed before the fork, because an SQLite connection must not be carried into a child
    // process.
    Database db = Database::open(path);
    db.exec("CREATE TABLE t(v)");
    db.exec("INSERT INTO t VALUES (1)");
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Both forks come before this test starts its threads. The children leave through _exit, so they
  // run neither the rest of the test nor the parent's exit handlers.
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(ready[0]);
    try {
      Database db = Database::open(path);
      db.exec("BEGIN EXCLUSIVE");
      db.exec("INSERT INTO t VALUES (2)");
      // Sent only once the lock is held and the row inserted but uncommitted, so the parent starts
      // its readers inside that window.
      [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
      ::usleep(700 * 1000);
      db.exec("COMMIT");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so if the writer dies early this read returns 0
  // instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Each call opens its own connection, so threads and the forked reader share none.
  const auto count_rows = [&] {
    Database db = Database::open_read_only(path);
    Statement s = db.prepare("SELECT count(*) FROM t");
    return s.step() ? s.column_int(0) : -1;
  };
  const pid_t reader = ::fork();
  if (reader == 0) {
    try {
      ::_exit(count_rows() == 2 ? 0 : 2);
    } catch (...) {
      ::_exit(3);
    }
  }
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (auto& result : seen) {
    // result refers to an element of seen, which is sized in advance, so the capture outlives the
    // loop iteration.
    threads.emplace_back([&] {
      try {
        result = std::to_string(count_rows());
      } catch (const SqliteError& e) {
        result = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The count is the first row plus the writer's. "1" would mean a reader that did not wait, and
  // any other text is an error message.
  for (const auto& result : seen) EXPECT_EQ(result, "2");
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader process status " << status;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process status " << status;
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Database db = Database::open(dir_ / "t.db");
  db.exec("CREATE TABLE t(v)");
  {
    // Leaving the block without commit() makes the destructor roll back.
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES (1)");
  }
  {
    Transaction tx(db, true);
    db.exec("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  // "1,2" would mean that the first insert survived, and NULL that the second was lost.
  Statement s = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_text(0), "2");
}

TEST_F(SqliteTest, MovedHandlesCloseOnce) {
  Database a = Database::open(dir_ / "t.db");
  Database b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_TRUE(b.is_open());
  Statement s = b.prepare("SELECT 1");
  Statement t = std::move(s);
  // The moved-from statement gives up its handle, so only t is left to finalise it.
  EXPECT_EQ(s.handle(), nullptr);
  ASSERT_TRUE(t.step());
  EXPECT_EQ(t.column_int(0), 1);
  // t is still on a row here and is destroyed only at the end of the test, after the connection
  // has closed.
  b.close();
  EXPECT_FALSE(b.is_open());
}

}  // namespace
}  // namespace trevik::common
