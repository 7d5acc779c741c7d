// The test helpers against real git and real SQLite files.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <stdexcept>

#include "common/sqlite.hpp"
#include "support/converter_db.hpp"
#include "support/pipe.hpp"
#include "support/temp_repo.hpp"

namespace trevik::test_support {
namespace {

TEST(TempDirTest, RemovesItsContentOnDestruction) {
  std::filesystem::path kept;
  {
    // The inner scope ends the life of dir before the last check, so the path has to be copied out
    // while the object still exists.
    TempDir dir;
    kept = dir.path();
    write_file(dir / "a/b/c.txt", "x");
    ASSERT_TRUE(std::filesystem::exists(kept / "a/b/c.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(GitRepoTest, CommitsTrackedFilesAndReturnsHead) {
  GitRepo repo;
  const std::string first = repo.commit_files({{"src/a.py", "x = 1\n"}, {"b.txt", "b"}}, "first");
  EXPECT_EQ(first.size(), 40u);
  // git lists tracked paths in sorted order, so b.txt comes first although it was passed second.
  // The listing also shows that nothing else was staged.
  EXPECT_EQ(repo.run_git({"ls-files"}).stdout_data, "b.txt\nsrc/a.py\n");
  repo.write("b.txt", "changed");
  repo.add_all();
  const std::string second = repo.commit("second");
  EXPECT_NE(first, second);
  EXPECT_EQ(repo.head(), second);
  // The parent of HEAD has to be the first commit: this proves that the second was built on it and
  // did not start a new history.
  EXPECT_EQ(repo.run_git({"rev-parse", "HEAD~1"}).stdout_data, first + "\n");
  // The same failing command is run under both settings of check: by default it throws, and with
  // false the caller gets the result and has to look at returncode itself.
  EXPECT_THROW(repo.run_git({"rev-parse", "no-such-ref"}), std::runtime_error);
  EXPECT_NE(repo.run_git({"rev-parse", "no-such-ref"}, false).returncode, 0);
}

TEST(PipeTest, ReadsLineByLineAndGivesUpAfterTheTimeOut) {
  using std::chrono::milliseconds;
  Pipe pipe = make_pipe();
  const std::string bytes = "first\nsecond\n";
  // Thirteen bytes fit in the pipe's buffer, so the write returns although nobody is reading yet.
  ASSERT_EQ(::write(pipe.write_end.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Both lines are already waiting in the pipe, so the first call must leave the bytes after its
  // newline for the next one.
  EXPECT_EQ(read_line(pipe.read_end.get(), milliseconds(1000)), "first");
  EXPECT_EQ(read_line(pipe.read_end.get(), milliseconds(1000)), "second");
  // Nothing more while the writer is open: the wait ends in an error.
  EXPECT_THROW(read_line(pipe.read_end.get(), milliseconds(20)), std::runtime_error);
  // The end of the stream ends the last line.
  ASSERT_EQ(::write(pipe.write_end.get(), "last", 4), 4);
  // While a write end is open a reader waits for more; only closing it turns the unfinished "last"
  // into a complete answer.
  pipe.write_end.reset();
  EXPECT_EQ(read_line(pipe.read_end.get(), milliseconds(1000)), "last");
  // A stream that has ended gives an empty string at once, which keeps it apart from a silent
  // writer, where the call throws.
  EXPECT_EQ(read_line(pipe.read_end.get(), milliseconds(1000)), "");
}

TEST(ConverterDbTest, FramesCarryNoContentSize) {
  const std::string frame = zstd_stream_compress(std::string(1000, 'a'));
  // The 1000 bytes compress to a frame whose header does not tell their length, so a reader cannot
  // size its output buffer from the frame and has to decompress it as a stream.
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
}

TEST(ConverterDbTest, WritesTheConverterTables) {
  TempDir dir;
  const std::string f = "scip-python python pkg 1.0 mod/f().";
  const std::string c = "scip-python python pkg 1.0 mod/C#";
  ConverterIndex index;
  index.chunk_size = 2;
  index.symbols = {{.symbol = c,
                    .kind = 7,
                    .display_name = "C",
                    .documentation = {"a", "b"},
                    .relationships = {{.symbol = "s m p v Base#", .is_implementation = true}}},
                   {.symbol = "local 1", .kind = 61}};
  // The occurrences are out of line order on purpose, one has no range at all, and one gives its
  // position through packed_range instead of range. The repeated path has another language, so the
  // language column tells which of the two documents was kept.
  index.documents = {
      {.relative_path = "mod.py",
       .language = "python",
       .occurrences = {{.range = {4, 0, 1}, .symbol = f},
                       {.range = {2, 4, 5}, .symbol = c, .symbol_roles = 1, .enclosing_range = {2, 0, 3, 1}},
                       {.symbol = "no range"},
                       {.symbol = "local 1", .packed_range = {2, 9, 10}},
                       {.range = {2, 6, 7}, .symbol = f, .symbol_roles = 8},
                       {.range = {9, 0, 1}, .symbol = f, .symbol_roles = 1}}},
      {.relative_path = "mod.py", .language = "ignored"},
  };
  const auto path = dir / "index.db";
  write_converter_db(path, index);

  common::Database db = common::Database::open(path, common::Database::Mode::ReadOnly);
  auto docs = db.prepare("SELECT id, language, relative_path, position_encoding, text FROM documents");
  ASSERT_TRUE(docs.step());
  EXPECT_EQ(docs.column_text(1), "python");
  EXPECT_TRUE(docs.is_null(3));
  EXPECT_TRUE(docs.is_null(4));
  EXPECT_FALSE(docs.step());  // the repeated path was skipped

  // Five ranged occurrences; the three on line 2 stay in one chunk.
  auto chunks = db.prepare("SELECT chunk_index, start_line, end_line FROM chunks ORDER BY id");
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> rows;
  while (chunks.step()) rows.emplace_back(chunks.column_int(0), chunks.column_int(1), chunks.column_int(2));
  EXPECT_EQ(rows, (decltype(rows){{0, 2, 2}, {1, 4, 9}}));

  auto symbols = db.prepare(
      "SELECT symbol, display_name, kind, documentation, relationships IS NULL FROM global_symbols ORDER BY "
      "id");
  ASSERT_TRUE(symbols.step());
  EXPECT_EQ(symbols.column_text(0), c);
  EXPECT_EQ(symbols.column_text(1), "C");
  EXPECT_EQ(symbols.column_int(2), 7);
  // The documentation strings are stored in one column, joined by a newline.
  EXPECT_EQ(symbols.column_text(3), "a\nb");
  // The column is an IS NULL test, so 0 means that the relationship was stored.
  EXPECT_EQ(symbols.column_int(4), 0);
  ASSERT_TRUE(symbols.step());  // seen only in occurrences: only `symbol` set
  EXPECT_EQ(symbols.column_text(0), f);
  EXPECT_TRUE(symbols.is_null(1));
  EXPECT_TRUE(symbols.is_null(2));
  EXPECT_FALSE(symbols.step());  // neither local symbols nor "no range"

  auto mentions = db.prepare("SELECT COUNT(*) FROM mentions");
  ASSERT_TRUE(mentions.step());
  EXPECT_EQ(mentions.column_int(0), 4);
  auto defn = db.prepare("SELECT start_line, start_char, end_line, end_char FROM defn_enclosing_ranges");
  ASSERT_TRUE(defn.step());
  EXPECT_EQ(std::vector<std::int64_t>(
                {defn.column_int(0), defn.column_int(1), defn.column_int(2), defn.column_int(3)}),
            std::vector<std::int64_t>({2, 0, 3, 1}));
  EXPECT_FALSE(defn.step());
}

}  // namespace
}  // namespace trevik::test_support
