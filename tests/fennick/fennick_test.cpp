/*
 * Checks how a published SQLite snapshot is found and opened. A small pointer file named `current`
 * names the database in its directory, and a metadata file beside it may describe that database.
 * The first group of tests reads the pointer and the metadata directly; the second goes through
 * IndexConnectionCache, which follows the pointer on a request and hands out shared connections.
 * The fixture writes these files into a temporary directory, and each test database holds one
 * marker value that tells which file a connection really opened. Weak pointers show when a
 * connection has lost its last holder.
 */
#include "fennick/fennick.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/text.hpp"
#include "support/errors.hpp"
#include "support/temp_repo.hpp"

namespace trevik::fennick {
namespace {

using test_support::TempDir;
using test_support::write_file;

// The message of the IndexNotFoundError that `f` raises.
template <class F>
std::string not_found(F&& f) {
  return test_support::raised_message<IndexNotFoundError>(f, "IndexNotFoundError");
}

class SnapshotDirTest : public ::testing::Test {
 protected:
  // Project and branch are fixed at `p` and `b`, so tests tell snapshots apart by the repo alone.
  std::filesystem::path dir(const std::string& repo = "r") const {
    return root_.path() / "scip/p" / repo / "b";
  }
  // Writes the content as given, without adding a newline, so that tests can also store broken
  // pointers.
  void pointer(std::string_view content, const std::string& repo = "r") const {
    write_file(dir(repo) / "current", content);
  }
  // A small snapshot database holding `marker`.
  void database(const std::string& name, const std::string& marker, const std::string& repo = "r") const {
    // SQLite creates a missing database file but not its directory. The name must be new in that
    // directory, because CREATE TABLE fails when the table already exists.
    std::filesystem::create_directories(dir(repo));
    auto db = common::Database::open(dir(repo) / name);
    db.exec("CREATE TABLE marker (value TEXT)");
    db.prepare("INSERT INTO marker VALUES (?)").bind(1, marker).run();
  }
  void publish(const std::string& name, const std::string& marker, const std::string& repo = "r") const {
    // The database is complete before the pointer names it, so a reader that follows the pointer
    // finds the whole file.
    database(name, marker, repo);
    pointer(name + "\n", repo);
  }
  static std::string marker_of(common::Database& db) {
    auto stmt = db.prepare("SELECT value FROM marker");
    EXPECT_TRUE(stmt.step());
    return stmt.column_text(0);
  }
  TempDir root_;
};

TEST_F(SnapshotDirTest, PointerOfANameBreakingTheSlugRuleIsRefused) {
  // A bad name is reported as a ValueError, not as an index that was not found.
  EXPECT_THROW(read_pointer(root_.path(), "p", "../r", "b"), common::ValueError);
}

TEST_F(SnapshotDirTest, PointerContentIsStripped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index-abc-1f.db\n", "index-abc-1f.db"},
      {" index-abc-1f.db\r\n", "index-abc-1f.db"},
      {"\t\xE3\x80\x80index-a.db\xC2\xA0\n", "index-a.db"},    // U+3000, U+00A0
      {"\xEF\xBB\xBFindex-a.db\n", "\xEF\xBB\xBFindex-a.db"},  // a byte-order mark stays
      {"index-a\n.db", "index-a\n.db"},                        // inner breaks stay
      {"../../elsewhere.db", "../../elsewhere.db"},            // not validated here
  };
  for (const auto& [content, expected] : cases) {
    pointer(content);
    // repr() keeps blanks and line breaks in the content readable when a case fails.
    EXPECT_EQ(read_pointer(root_.path(), "p", "r", "b"), expected) << common::repr(content);
  }
}

TEST_F(SnapshotDirTest, PointerFailures) {
  // No scip folder at all.
  try {
    read_pointer(root_.path(), "p", "r", "b");
    FAIL();
  } catch (const IndexNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "no published index for p/r@b");
    // The system error behind the message stays attached, so a caller can still learn why the
    // pointer could not be read.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), common::OSError);
  }
  // A pointer file that holds nothing but whitespace is told apart from one that is absent.
  for (const std::string empty : {"", "\n\n", " \r\n\t"}) {
    pointer(empty);
    EXPECT_EQ(not_found([&] { read_pointer(root_.path(), "p", "r", "b"); }), "empty pointer file for p/r@b");
  }
  // Anything at the pointer's path but a small regular file reads as no
  // pointer: a FIFO never blocks the read, a link to /dev/zero is not followed.
  std::filesystem::remove(dir() / "current");
  // The pointer's path has to be free first, since mkfifo() fails on an existing name; the link
  // and the directory below need the same removal. Opening a FIFO without a writer would normally
  // block.
  ASSERT_EQ(::mkfifo((dir() / "current").c_str(), 0600), 0);
  EXPECT_EQ(not_found([&] { read_pointer(root_.path(), "p", "r", "b"); }), "no published index for p/r@b");
  std::filesystem::remove(dir() / "current");
  std::filesystem::create_symlink("/dev/zero", dir() / "current");
  EXPECT_EQ(not_found([&] { read_pointer(root_.path(), "p", "r", "b"); }), "no published index for p/r@b");
  std::filesystem::remove(dir() / "current");
  std::filesystem::create_directory(dir() / "current");
  EXPECT_EQ(not_found([&] { read_pointer(root_.path(), "p", "r", "b"); }), "no published index for p/r@b");
  std::filesystem::remove(dir() / "current");
  pointer("index-\xff.db");
  EXPECT_THROW(read_pointer(root_.path(), "p", "r", "b"), common::UnicodeDecodeError);
  // A path component that is a file is an I/O error, not "not found".
  write_file(dir("s").parent_path(), "file");
  // Here `scip/p/s` is a file, so the lookup of `scip/p/s/b/current` fails because a parent is not
  // a directory, which differs from a missing file.
  EXPECT_THROW(read_pointer(root_.path(), "p", "s", "b"), common::OSError);
}

TEST_F(SnapshotDirTest, MetadataFileNameComesFromThePointer) {
  // One ending `.db` is taken off, in lower case only, before `.metadata.json` is added. So
  // `index-a.db.db` loses just its last `.db`, and `index-abc.DB` keeps its ending.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index-abc-1f.db", "index-abc-1f.metadata.json"},  {"index-abc", "index-abc.metadata.json"},
      {"index-abc.DB", "index-abc.DB.metadata.json"},     {"index-a.db.db", "index-a.db.metadata.json"},
      {"index-a.sqlite", "index-a.sqlite.metadata.json"},
  };
  for (const auto& [content, file] : cases) {
    // Each file stores its own name as the commit, so the check below shows which file was read
    // and not merely that one was found.
    write_file(dir() / file, R"({"commit_sha": ")" + file + R"("})");
    const auto metadata = read_metadata(root_.path(), "p", "r", "b", content);
    ASSERT_TRUE(metadata) << content;
    EXPECT_EQ(metadata->commit_sha, file);
  }
}

TEST_F(SnapshotDirTest, MetadataFields) {
  // Project, repo and branch fall back to the arguments of the call when the JSON lacks them or
  // holds null.
  const IndexMetadata defaults{.project = "p", .repo = "r", .branch = "b"};
  IndexMetadata full{.project = "proj",
                     .repo = "repo",
                     .branch = "br",
                     .commit_sha = "abc",
                     .published_at = "2025-01-02T03:04:05Z",
                     .generation = "1f",
                     .source_hash = "d1"};
  // Values that are not strings are kept as their JSON text: the number 3 becomes "3" and `[1, 2]`
  // becomes "[1,2]" without the space.
  IndexMetadata numbers = defaults;
  numbers.generation = "3";
  numbers.source_hash = "[1,2]";
  // Unknown keys are ignored and null counts as absent. Content that does not parse, or whose top
  // level is not an object, gives no metadata at all, and neither does a leading byte-order mark.
  const std::vector<std::pair<std::string, std::optional<IndexMetadata>>> cases = {
      {R"({"project": "proj", "repo": "repo", "branch": "br", "commit_sha": "abc",
           "published_at": "2025-01-02T03:04:05Z", "generation": "1f", "source_hash": "d1",
           "extra": {"any": 1}})",
       full},
      {"{}", defaults},
      {R"({"commit_sha": null, "published_at": null, "project": null})", defaults},
      {R"({"generation": 3, "source_hash": [1, 2]})", numbers},
      {"[]", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
      {"\"text\"", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{\"commit_sha\": \"\xff\"}", std::nullopt},
      // Nested deeper than metadata ever is, in a value kept as its JSON text.
      {R"({"source_hash": )" + std::string(200000, '[') + std::string(200000, ']') + "}", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    // Every case overwrites the same file, so a result must come from the content just written.
    write_file(dir() / "index-x.metadata.json", json);
    EXPECT_EQ(read_metadata(root_.path(), "p", "r", "b", "index-x.db"), expected) << json;
  }
  // Metadata is optional: a missing file gives nullopt and no exception.
  EXPECT_EQ(read_metadata(root_.path(), "p", "r", "b", "index-missing.db"), std::nullopt);
  // Anything but a small regular file reads as none.
  std::filesystem::remove(dir() / "index-x.metadata.json");
  std::filesystem::create_symlink("/dev/zero", dir() / "index-x.metadata.json");
  EXPECT_EQ(read_metadata(root_.path(), "p", "r", "b", "index-x.db"), std::nullopt);
}

TEST_F(SnapshotDirTest, MetadataIsNeverReadOutsideTheSnapshotDirectory) {
  // This file and the next one really exist at the places that `../x.db` and `sub/x.db` point to,
  // so nullopt means that the name was refused and not that the file was missing.
  write_file(dir().parent_path() / "x.metadata.json", "{}");
  write_file(dir() / "sub/x.metadata.json", "{}");
  for (const std::string content : {"../x.db", "sub/x.db", "/etc/x.db", "..", "."}) {
    EXPECT_EQ(read_metadata(root_.path(), "p", "r", "b", content), std::nullopt) << content;
  }
  // A bad repo name gives nullopt here, where read_pointer() throws a ValueError for one.
  EXPECT_EQ(read_metadata(root_.path(), "p", "..", "b", "x.db"), std::nullopt);
}

using ConnectionCacheTest = SnapshotDirTest;

TEST_F(ConnectionCacheTest, SamePointerSameConnectionFreshMetadata) {
  IndexConnectionCache cache(root_.path());
  // The cache exists before anything is published, so it has to look at the directory on each
  // request and not when it is built.
  publish("index-a-1.db", "one");
  auto [first, no_metadata] = cache.get_connection("p", "r", "b");
  EXPECT_EQ(no_metadata, std::nullopt);
  EXPECT_EQ(marker_of(*first), "one");

  write_file(dir() / "index-a-1.metadata.json", R"({"commit_sha": "a", "generation": "1"})");
  auto [second, metadata] = cache.get_connection("p", "r", "b");
  // The connection is the cached one, yet the metadata written since the first call is seen: it is
  // read anew even on a hit.
  EXPECT_EQ(second, first);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->commit_sha, "a");

  // A new publication opens the newly named file.
  publish("index-b-2.db", "two");
  auto [third, ignored] = cache.get_connection("p", "r", "b");
  EXPECT_NE(third, first);
  EXPECT_EQ(marker_of(*third), "two");
  // The superseded entry stays cached (and open) until evicted.
  std::weak_ptr<common::Database> old = first;
  // Drops the test's own references, so that the cache is the one holder left and the weak pointer
  // tells whether it kept the entry.
  first.reset();
  second.reset();
  EXPECT_FALSE(old.expired());
  EXPECT_EQ(marker_of(*old.lock()), "one");
}

TEST_F(ConnectionCacheTest, ConnectionsAreReadOnlyAndSerialized) {
  IndexConnectionCache cache(root_.path());
  publish("index-a-1.db", "one");
  auto conn = cache.get_connection("p", "r", "b").first;
  EXPECT_THROW(conn->exec("INSERT INTO marker VALUES ('x')"), common::SqliteError);
  // SQLite returns a mutex here when the connection is in serialized mode and null otherwise.
  EXPECT_NE(sqlite3_db_mutex(conn->handle()), nullptr);  // usable from several threads
  // SQLite reports a resolved path, so the expected one is made canonical too, in case the
  // temporary directory lies behind a symbolic link.
  EXPECT_EQ(std::string(sqlite3_db_filename(conn->handle(), "main")),
            std::filesystem::canonical(dir() / "index-a-1.db").string());
}

TEST_F(ConnectionCacheTest, EvictsTheLeastRecentlyUsedEntry) {
  IndexConnectionCache cache(root_.path(), 2);
  for (const std::string repo : {"a", "b", "c"}) publish("index-" + repo + ".db", repo, repo);
  // Held weakly so that the test does not keep the connection open itself and eviction can be
  // observed.
  std::weak_ptr<common::Database> a = cache.get_connection("p", "a", "b").first;
  std::weak_ptr<common::Database> b = cache.get_connection("p", "b", "b").first;
  EXPECT_EQ(cache.get_connection("p", "a", "b").first, a.lock());  // hit: A is now the most recent
  // The cache holds 2 entries and was used in the order a, b, a, so storing c pushes out b.
  // Evicting by age of storage would have removed a instead.
  std::weak_ptr<common::Database> c = cache.get_connection("p", "c", "b").first;
  EXPECT_TRUE(b.expired());  // B evicted and closed
  EXPECT_FALSE(a.expired());
  EXPECT_FALSE(c.expired());
  EXPECT_EQ(cache.get_connection("p", "a", "b").first, a.lock());
  EXPECT_EQ(cache.get_connection("p", "c", "b").first, c.lock());

  // Three keys in turn: the first one goes when the third is stored.
  IndexConnectionCache fresh(root_.path(), 2);
  // With no second use of a, the order is a, b, c, and a is the oldest when c needs its place.
  std::weak_ptr<common::Database> first = fresh.get_connection("p", "a", "b").first;
  fresh.get_connection("p", "b", "b");
  fresh.get_connection("p", "c", "b");
  EXPECT_TRUE(first.expired());
}

TEST_F(ConnectionCacheTest, EvictedConnectionStaysUsableForItsHolder) {
  IndexConnectionCache cache(root_.path(), 1);
  publish("index-a.db", "a", "a");
  publish("index-b.db", "b", "b");
  SnapshotConnection held = cache.get_connection("p", "a", "b").first;
  std::weak_ptr<common::Database> watch = held;
  // With room for one entry, storing b removes a from the cache, but `held` still shares ownership
  // and keeps the connection open.
  cache.get_connection("p", "b", "b");  // evicts A from the cache
  EXPECT_EQ(marker_of(*held), "a");
  // The cache no longer knows the held connection, so it opens the file again and returns a
  // different object.
  EXPECT_NE(cache.get_connection("p", "a", "b").first, held);  // reopened
  held.reset();
  EXPECT_TRUE(watch.expired());  // closed with its last holder
}

TEST_F(ConnectionCacheTest, CloseAllReleasesEveryConnection) {
  IndexConnectionCache cache(root_.path());
  cache.close_all();  // empty: nothing happens
  publish("index-a.db", "a", "a");
  publish("index-b.db", "b", "b");
  // One connection is held weakly and one strongly, to show both outcomes of close_all(): the
  // first closes at once, the second lives on with its holder.
  std::weak_ptr<common::Database> a = cache.get_connection("p", "a", "b").first;
  SnapshotConnection b = cache.get_connection("p", "b", "b").first;
  cache.close_all();
  EXPECT_TRUE(a.expired());
  EXPECT_EQ(marker_of(*b), "b");  // still held
  auto reopened = cache.get_connection("p", "b", "b").first;
  EXPECT_NE(reopened, b);
  // The cache goes on working after close_all(): the reopened connection is stored and found
  // again.
  EXPECT_EQ(cache.get_connection("p", "b", "b").first, reopened);
}

TEST_F(ConnectionCacheTest, NothingPublished) {
  IndexConnectionCache cache(root_.path());
  EXPECT_EQ(not_found([&] { cache.get_connection("p", "r", "b"); }), "no published index for p/r@b");
  pointer("\n");
  EXPECT_EQ(not_found([&] { cache.get_connection("p", "r", "b"); }), "empty pointer file for p/r@b");
  pointer("index-gone.db\n");
  // The message carries the full path, so a reader can see where the file was expected.
  EXPECT_EQ(not_found([&] { cache.get_connection("p", "r", "b"); }),
            "pointer for p/r@b references missing file " + (dir() / "index-gone.db").string());
  // A dangling symbolic link counts as missing.
  std::filesystem::create_symlink(dir() / "nowhere.db", dir() / "index-link.db");
  pointer("index-link.db");
  EXPECT_THAT(not_found([&] { cache.get_connection("p", "r", "b"); }), ::testing::EndsWith("index-link.db"));
  // Once the file exists, the same pointer opens it.
  database("index-gone.db", "back");
  pointer("index-gone.db\n");
  // The earlier failure for this same pointer was not remembered; the file is looked for again on
  // each call.
  EXPECT_EQ(marker_of(*cache.get_connection("p", "r", "b").first), "back");
}

TEST_F(ConnectionCacheTest, PointerMustNameASnapshotFileInItsDirectory) {
  IndexConnectionCache cache(root_.path());
  // A database outside the snapshot directory that a bad pointer could reach.
  {
    auto outside = common::Database::open(root_.path() / "index-out.db");
    outside.exec("CREATE TABLE marker (value TEXT)");
  }
  // From `scip/p/r/b`, four steps up lead to the root, where index-out.db exists. The second
  // content also starts with `index-` and ends in `.db`, so a check of the beginning and ending
  // alone would accept it. The remaining ones lack the prefix or the exact lower-case ending.
  for (const std::string content : {"../../../../index-out.db", "index-a/../../../../../index-out.db",
                                    "/etc/passwd", "snapshot.db", "index-a.sqlite", "index-a.DB"}) {
    pointer(content);
    EXPECT_THAT(not_found([&] { cache.get_connection("p", "r", "b"); }),
                ::testing::HasSubstr("which is not a snapshot file name"))
        << content;
  }
}

TEST_F(ConnectionCacheTest, NonDatabaseFileIsOpenedAndFailsOnFirstUse) {
  IndexConnectionCache cache(root_.path());
  // SQLite does not read the header until a statement needs it, so opening this file succeeds and
  // the first query fails.
  write_file(dir() / "index-junk.db", std::string(4096, 'j'));
  pointer("index-junk.db");
  auto conn = cache.get_connection("p", "r", "b").first;
  EXPECT_THROW(conn->exec("SELECT * FROM sqlite_master"), common::SqliteError);
  // The failed query does not remove the entry: the next request gets the same connection.
  EXPECT_EQ(cache.get_connection("p", "r", "b").first, conn);
}

// A snapshot cut short in place by an outside hand, also while a statement
// reads it, fails that read with SQLite's error: the process lives on.
TEST_F(ConnectionCacheTest, SnapshotTruncatedInPlaceFailsTheReadNotTheProcess) {
  IndexConnectionCache cache(root_.path());
  const std::filesystem::path file = dir() / "index-a.db";
  // Cutting to 0 leaves nothing, while 100,000 bytes keep the first pages intact, so the read then
  // runs into the missing part further on.
  for (const std::uintmax_t size : {std::uintmax_t{0}, std::uintmax_t{100'000}}) {
    // The second round needs a new file, because publish() would otherwise find the marker table
    // already there.
    std::filesystem::remove(file);
    publish("index-a.db", "a");
    {
      auto db = common::Database::open(file);
      db.exec("CREATE TABLE rows (value TEXT)");
      db.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
          "INSERT INTO rows SELECT hex(zeroblob(150)) FROM n");
    }
    // 4000 rows of 300 hex digits make about 1.2 million characters, far beyond the larger cut at
    // 100,000 bytes.
    ASSERT_GT(std::filesystem::file_size(file), 1'000'000U);
    // The pointer names the same file in both rounds, so without this the second round would get
    // the cached connection to the removed file.
    cache.close_all();
    auto conn = cache.get_connection("p", "r", "b").first;
    EXPECT_EQ(marker_of(*conn), "a");
    auto stmt = conn->prepare("SELECT length(value) FROM rows");
    // One step leaves the statement in the middle of its read when the file shrinks.
    ASSERT_TRUE(stmt.step());
    std::filesystem::resize_file(file, size);
    // Steps on until the missing part is reached. Reading through a memory map would raise a
    // signal there and end the process in place of an SQLite error.
    EXPECT_THROW(
        {
          while (stmt.step()) {
          }
        },
        common::SqliteError)
        << size;
    // Ends the interrupted statement first, so the next failure belongs to a new query on the same
    // connection.
    stmt.reset();
    EXPECT_THROW(conn->exec("SELECT count(*) FROM rows"), common::SqliteError) << size;
  }
}

TEST_F(ConnectionCacheTest, SharedAcrossThreadsWhileEvicting) {
  // Two places for three repos force evictions while other threads are still using the
  // connections.
  IndexConnectionCache cache(root_.path(), 2);
  const std::vector<std::string> repos = {"a", "b", "c"};
  for (const auto& repo : repos) publish("index-" + repo + ".db", repo, repo);
  std::vector<std::thread> threads;
  // One counter for each thread, allocated beforehand, so the threads write to separate elements
  // and need no lock.
  std::vector<int> wrong(6, 0);
  for (int t = 0; t < 6; ++t) {
    // `t` is copied because the loop changes it while the threads run; the rest outlives them and
    // is taken by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Shifts the order for each thread: thread 0 asks for a, b, c and thread 1 for b, c, a, so
        // different repos are wanted at the same time.
        const std::string& repo = repos[(t + i) % repos.size()];
        // Declared before `stmt` and so released after it: the connection outlives its statement
        // even if the cache evicts it meanwhile.
        auto conn = cache.get_connection("p", repo, "b").first;
        auto stmt = conn->prepare("SELECT value FROM marker");
        if (!stmt.step() || stmt.column_text(0) != repo) ++wrong[t];
      }
    });
  }
  // The counters may be read only after the threads that write them have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(6, 0));
}

}  // namespace
}  // namespace trevik::fennick
