// The vector table store on real files: replacement, search order, grouping,
// legacy and corrupt tables, refusals, and a reader process that never sees
// a mix of two generations.
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "interfaces/configuration.hpp"
#include "semantic/store.hpp"
#include "store_fixture.hpp"
#include "support/errors.hpp"
#include "support/paths.hpp"
#include "support/temp_repo.hpp"

namespace trevik::semantic::testing {
namespace {

namespace fs = std::filesystem;
using test_support::entry_names;
using test_support::raised_message;
using test_support::TempDir;

// Order checks compare these ids instead of whole rows, so a failure prints a short list. Search
// results also carry a distance that stored rows lack, which whole-row comparison would trip over.
std::vector<std::string> chunk_ids(const std::vector<VectorRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.chunk_id);
  return out;
}

// The files of the one live generation, plus the pointer and the lock.
void expect_one_generation(const fs::path& table) {
  const auto names = entry_names(table);
  // ASSERT leaves this helper when the count is wrong, so the indexing below stays in range, but
  // the calling test goes on. A leftover file of an older or dropped generation makes the count
  // exceed four.
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], ".lock");
  EXPECT_EQ(names[1], "CURRENT");
  EXPECT_EQ(names[2].substr(names[2].size() - 3), ".db");
  // Stripping four characters for .f32 and three for .db must leave the same stem, which shows
  // that the two files belong to one generation and are not halves of two.
  EXPECT_EQ(names[3].substr(0, names[3].size() - 4), names[2].substr(0, names[2].size() - 3));
}

TEST(SemanticStore, ReplacesWholeSearchesNearestFirstAndKeepsOneGeneration) {
  TempDir tmp;
  // Neither "deep" nor "lancedb" exists yet, so the first overwrite has to create the parent
  // directories too.
  const fs::path db_dir = tmp / "deep" / "lancedb";
  SemanticStore store(db_dir);
  // Rows 1 and 3 point the same way (a tie broken by stored order); row 4 is
  // a zero vector, similarity 0, never NaN.
  std::vector<VectorRow> rows = {
      make_row("a", "x.py", 1, 5, {0.0f, 1.0f, 0.0f}),   make_row("b", "y.py", 1, 9, {1.0f, 0.0f, 0.0f}),
      make_row("c", "x.py", 6, 9, {0.6f, 0.8f, 0.0f}),   make_row("d", "z.py", 1, 3, {2.0f, 0.0f, 0.0f}),
      make_row("e", "y.py", 10, 12, {0.0f, 0.0f, 0.0f}), make_row("f", "x.py", 10, 11, {-1.0f, 0.0f, 0.0f}),
  };
  store.overwrite("demo", rows);
  ASSERT_TRUE(fs::is_directory(db_dir / "demo.lance"));
  expect_one_generation(db_dir / "demo.lance");

  // Distance is one minus the cosine, so length does not count: b and d both score 0. c has cosine
  // 0.6 and distance 0.4, a is at right angles with 1, e counts as similarity 0 and also gets 1,
  // and f points the opposite way with 2. The tie between a and e again falls to stored order.
  const auto found = store.search("demo", {1.0f, 0.0f, 0.0f}, 30);
  EXPECT_EQ(chunk_ids(found),
            (std::vector<std::string>{rows[1].chunk_id, rows[3].chunk_id, rows[2].chunk_id, rows[0].chunk_id,
                                      rows[4].chunk_id, rows[5].chunk_id}));
  ASSERT_EQ(found.size(), 6u);
  EXPECT_DOUBLE_EQ(*found[0].distance, 0.0);
  // 0.6f and 0.8f are rounded floats, so this distance is compared with a tolerance, while the
  // others come out exact.
  EXPECT_NEAR(*found[2].distance, 0.4, 1e-6);
  EXPECT_DOUBLE_EQ(*found[4].distance, 1.0);
  EXPECT_DOUBLE_EQ(*found[5].distance, 2.0);
  VectorRow expected = rows[1];
  // The search fills in the distance, which a row as written does not have. Copying it over lets
  // the next line compare the remaining fields in one go.
  expected.distance = found[0].distance;
  EXPECT_EQ(found[0], expected);
  EXPECT_EQ(store.search("demo", {0.0f, 1.0f, 0.0f}, 2).size(), 2u);
  // A zero query is similar to nothing: every row scores 0, in stored order.
  EXPECT_EQ(chunk_ids(store.search("demo", {0.0f, 0.0f, 0.0f}, 3)),
            (std::vector<std::string>{rows[0].chunk_id, rows[1].chunk_id, rows[2].chunk_id}));

  // Interleaved files come back grouped, each in stored order.
  const RowsByPath grouped = store.rows_by_path("demo");
  ASSERT_EQ(grouped.size(), 3u);
  EXPECT_EQ(grouped[0].first, "x.py");
  EXPECT_EQ(chunk_ids(grouped[0].second),
            (std::vector<std::string>{rows[0].chunk_id, rows[2].chunk_id, rows[5].chunk_id}));
  EXPECT_EQ(grouped[1].first, "y.py");
  EXPECT_EQ(grouped[1].second, (std::vector<VectorRow>{rows[1], rows[4]}));
  EXPECT_EQ(grouped[2].first, "z.py");

  EXPECT_EQ(store.table_identity("demo"), (TableIdentity{"trevik-hash", "1", "", "", 2}));

  EXPECT_EQ(store.model_state("demo"), "");  // written without a learnt state

  // The model's state goes with its generation, bytes as given.
  const std::vector<VectorRow> second = tagged_rows("s", 3, 4);
  // A second store object on the same directory does the writing, and the first one must answer
  // from the new generation, not from what it read before. The vectors also go from three
  // dimensions to four, so a replacement may change the length.
  SemanticStore other(db_dir);
  // The explicit length keeps the zero byte in the middle, where building from a plain C string
  // would stop after "st". Seven also takes in the literal's closing zero, so the state ends in a
  // zero byte, and 0xff makes it invalid UTF-8.
  const std::string state("st\0te\xff", 7);
  other.overwrite("demo", second, state);
  EXPECT_EQ(chunk_ids(store.search("demo", {1.0f, 0.0f, 0.0f, 0.0f}, 30)), chunk_ids(second));
  EXPECT_EQ(store.model_state("demo"), state);
  EXPECT_EQ(store.rows_by_path("demo").size(), 3u);
  expect_one_generation(db_dir / "demo.lance");
}

TEST(SemanticStore, SearchSpreadOverThreadsAnswersAsOneThread) {
  TempDir tmp;
  std::vector<VectorRow> rows;
  // Vectors repeat with i % 7. For the query below, remainder 6 gives the highest cosine, about 23
  // / 8.2 before dividing by the query's length, and 428 rows share it. The 30 answers are
  // therefore one long tie, f6, f13, f20 up to f209, and the cut falls inside it.
  for (int i = 0; i < 3000; ++i) {
    // Many exact ties: only 7 distinct vectors.
    Vector v = {1.0f, static_cast<float>(i % 7), 0.5f, 0.25f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
    rows.push_back(make_row("t", "f" + std::to_string(i) + ".py", 1, 2, std::move(v)));
  }
  SemanticStore(tmp.path()).overwrite("many", rows);
  const Vector query = {1.0f, 3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  const auto one = SemanticStore(tmp.path(), {.search_threads = 1}).search("many", query, 30);
  const auto four = SemanticStore(tmp.path(), {.search_threads = 4}).search("many", query, 30);
  ASSERT_EQ(one.size(), 30u);
  // Compares whole rows, distances included. Merging the threads' partial results must keep the
  // earliest stored rows of the tie, or the two answers would differ in membership as well as
  // order.
  EXPECT_EQ(one, four);
  for (std::size_t i = 1; i < one.size(); ++i) {
    ASSERT_LE(*one[i - 1].distance, *one[i].distance);
    if (*one[i - 1].distance == *one[i].distance) {
      // Dropping the leading "f" leaves text such as "13.py", and stoi stops at the dot, so this
      // compares the number a row was written with.
      EXPECT_LT(std::stoi(one[i - 1].file_path.substr(1)), std::stoi(one[i].file_path.substr(1)));
    }
  }
}

// Vectors mostly zero are stored as their other coordinates; they read back
// as written (a negative zero too) and search as the dense layout does.
TEST(SemanticStore, MostlyZeroVectorsAreStoredSparseAndAnswerAsDenseOnes) {
  constexpr std::size_t DIMS = 300;  // past 256: coordinates take two bytes
  std::vector<VectorRow> rows;
  for (int i = 0; i < 40; ++i) {
    Vector v(DIMS, 0.0f);
    // i * 7 reaches at most 273, and the next line uses 297 to 299, so the two values do not
    // overwrite each other. Index 259 belongs to row 37 here, which the negative zero, set for
    // multiples of 4, leaves alone.
    v[static_cast<std::size_t>(i * 7) % DIMS] = 1.0f + static_cast<float>(i % 5);
    v[DIMS - 1 - static_cast<std::size_t>(i) % 3] = i % 2 == 0 ? 0.5f : -0.25f;
    if (i % 4 == 0) v[259] = -0.0f;
    if (i == 13) v.assign(DIMS, 0.0f);  // a zero vector
    rows.push_back(make_row("s", "f" + std::to_string(i) + ".py", 1, 2, std::move(v)));
  }
  TempDir tmp;
  SemanticStore store(tmp.path(), {.search_threads = 1});
  store.overwrite("sparse", rows);
  std::string generation = test_support::read_file(tmp / "sparse.lance" / "CURRENT");
  // CURRENT holds the generation name followed by a newline, which has to go before the name can
  // form a file name.
  generation.pop_back();
  const fs::path vectors = tmp / "sparse.lance" / (generation + ".f32");
  EXPECT_LT(fs::file_size(vectors), rows.size() * DIMS);  // a quarter of the dense layout

  std::vector<VectorRow> read;
  for (auto& [path, file_rows] : store.rows_by_path("sparse"))
    read.insert(read.end(), file_rows.begin(), file_rows.end());
  // Each row has its own path, so joining the groups gives back the stored order and the result
  // can be compared with the input directly.
  ASSERT_EQ(read, rows);
  // Vector equality treats -0 and +0 as equal, so the sign has to be checked apart. Row 0 was
  // given a negative zero at 259, while row 1 has an ordinary zero there.
  EXPECT_TRUE(std::signbit(read[0].vector[259]));
  EXPECT_FALSE(std::signbit(read[1].vector[259]));

  // The search ranks by cosine as the dense layout does (a zero vector has
  // similarity 0; ties keep stored order).
  Vector query(DIMS, 0.0f);
  // The query is sparse too, with one positive and one negative weight near the end. Row 2 holds 3
  // at coordinate 14 and 0.5 at 297, so its cosine is 3 / (sqrt(9.25) * sqrt(5.25)), about 0.43.
  query[14] = 1.0f;
  query[DIMS - 1] = 0.5f;
  query[DIMS - 2] = -2.0f;
  // Works out the ranking independently, coordinate by coordinate over the full vectors, so that
  // the sparse search is measured against plain arithmetic and not against another path through
  // the store.
  std::vector<std::pair<double, std::size_t>> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double dot = 0, norm = 0, query_norm = 0;
    for (std::size_t d = 0; d < DIMS; ++d) {
      dot += static_cast<double>(rows[i].vector[d]) * query[d];
      norm += static_cast<double>(rows[i].vector[d]) * rows[i].vector[d];
      query_norm += static_cast<double>(query[d]) * query[d];
    }
    expected.emplace_back(norm > 0 ? 1.0 - dot / std::sqrt(norm * query_norm) : 1.0, i);
  }
  // Distances closer than 1e-9 count as equal, so rounding in the sums above cannot reorder a tie,
  // and the stable sort then leaves tied rows in stored order.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first - 1e-9; });
  const auto found = store.search("sparse", query, 50);
  ASSERT_EQ(found.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(found[i].chunk_id, rows[expected[i].second].chunk_id) << i;
    EXPECT_NEAR(*found[i].distance, expected[i].first, 1e-6) << i;
  }
  EXPECT_EQ(found[0].file_path, "f2.py");  // its 3 at coordinate 14 outweighs the rest

  // Coordinates out of place are refused, never read past the query.
  struct Damage {
    const char* label;
    std::size_t offset;  // from the start of the file
    std::uint64_t value;
    std::size_t bytes;
  };
  // The coordinates start after 32 bytes and a table of rows + 1 eight-byte offsets. With 40 rows
  // that is 32 + 41 * 8 = 360. The extra offset marks the end of the last row.
  const std::size_t coordinates = 32 + (rows.size() + 1) * 8;
  // The first case writes 300 where the largest valid coordinate is 299. The second turns row 0's
  // second coordinate from 259 into 0, repeating its first. The third sets the sixth offset to 1,
  // although earlier rows have already moved the offsets beyond that.
  for (const Damage& d : {Damage{"coordinate past the dimensions", coordinates, DIMS, 2},
                          Damage{"coordinates out of order", coordinates + 2, 0, 2},
                          Damage{"offsets running backwards", 32 + 8 * 5, 1, 8}}) {
    SCOPED_TRACE(d.label);
    TempDir other;
    SemanticStore(other.path()).overwrite("sparse", rows);
    std::string name = test_support::read_file(other / "sparse.lance" / "CURRENT");
    name.pop_back();
    const fs::path file = other / "sparse.lance" / (name + ".f32");
    std::string bytes = test_support::read_file(file);
    // Copies the low bytes of the 64-bit value, which come first on a little-endian machine. A
    // two-byte case thus replaces exactly one coordinate.
    std::memcpy(bytes.data() + d.offset, &d.value, d.bytes);
    test_support::write_file(file, bytes);
    raised_message<VectorTableError>([&] { SemanticStore(other.path()).search("sparse", query, 5); },
                                     "VectorTableError");
  }
}

// The bytes of the live generation's vector file of `slug` under `db_dir`.
std::string vector_file_bytes(const fs::path& db_dir, const std::string& slug) {
  std::string name = test_support::read_file(db_dir / (slug + ".lance") / "CURRENT");
  name.pop_back();
  return test_support::read_file(db_dir / (slug + ".lance") / (name + ".f32"));
}

TEST(SemanticStore, SparseVectorsWriteTheFilesTheirDenseFormsWrite) {
  // Mostly zero rows take the sparse layout, full rows the dense one; -0 is
  // kept, a zero vector lists nothing.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "dense layout" : "sparse layout");
    std::vector<VectorRow> rows;
    std::vector<embeddings::SparseVector> vectors;
    for (int i = 0; i < 12; ++i) {
      // A background of 0.25 fills the vectors in the dense round, and a background of 0 leaves at
      // most two listed coordinates per row in the sparse one.
      Vector v(40, full ? 0.25f : 0.0f);
      v[static_cast<std::size_t>(i * 3) % 40] = 1.0f + static_cast<float>(i);
      v[39] = i % 2 == 0 ? -0.0f : 0.5f;
      if (i == 5) v.assign(40, 0.0f);
      // The sparse form has to be taken before the vector is moved into its row on the next line,
      // since a moved-from vector can no longer be relied on for its values.
      vectors.push_back(embeddings::to_sparse(v));
      rows.push_back(make_row("s", "f" + std::to_string(i) + ".py", 1, 2, std::move(v)));
    }
    TempDir tmp;
    SemanticStore(tmp / "dense").overwrite("t", rows, "state");
    std::vector<VectorRow> bare = rows;
    // With the rows' own vectors emptied, the numbers in the written file can come only from the
    // separate vector argument.
    for (VectorRow& row : bare) row.vector.clear();
    SemanticStore sparse(tmp / "sparse");
    sparse.overwrite("t", bare, vectors, "state");
    // Compares bytes, not just decoded values, so the choice of layout and the sign of each zero
    // have to agree between the two overloads.
    EXPECT_EQ(vector_file_bytes(tmp / "sparse", "t"), vector_file_bytes(tmp / "dense", "t"));
    EXPECT_EQ(sparse.rows_by_path("t"), SemanticStore(tmp / "dense").rows_by_path("t"));
    EXPECT_EQ(sparse.model_state("t"), "state");
  }

  // Sparse vectors that break their form are refused before anything is
  // written.
  struct Bad {
    const char* label;
    std::vector<std::uint32_t> coordinates;
    std::vector<float> values;
  };
  const std::vector<VectorRow> rows = tagged_rows("a", 2);
  for (const Bad& bad : {Bad{"coordinates out of order", {3, 1}, {1.0f, 2.0f}},
                         Bad{"a coordinate past the length", {8}, {1.0f}}, Bad{"a listed +0", {2}, {0.0f}},
                         Bad{"more coordinates than values", {1, 2}, {1.0f}}}) {
    SCOPED_TRACE(bad.label);
    TempDir tmp;
    // Row 0 is well formed and row 1 is the broken one, so the expected message shows that the
    // check goes past the first row and names the row at fault. With 8 dimensions, coordinate 8 is
    // the first one out of range.
    const std::vector<embeddings::SparseVector> vectors = {
        {.dims = 8, .coordinates = {0}, .values = {1.0f}},
        {.dims = 8, .coordinates = bad.coordinates, .values = bad.values}};
    EXPECT_EQ(raised_message<InvalidVectorsError>(
                  [&] { SemanticStore(tmp.path()).overwrite("t", rows, vectors); }, "InvalidVectorsError"),
              "row 1 ('f1.py') lists its coordinates out of place");
    EXPECT_FALSE(fs::exists(tmp / "t.lance"));
  }
  TempDir tmp;
  // One vector is given for two rows. The vector itself is valid, so the refusal is about the
  // count.
  raised_message<InvalidVectorsError>(
      [&] { SemanticStore(tmp.path()).overwrite("t", rows, {{.dims = 8, .coordinates = {}, .values = {}}}); },
      "InvalidVectorsError");
  EXPECT_FALSE(fs::exists(tmp / "t.lance"));
}

// Whether the writers' lock of a table is free (taken and let go at once).
bool lock_is_free(const fs::path& table) {
  // Opens the file anew because flock belongs to an open file description: a lock held through
  // another descriptor conflicts even inside this process. Without O_CREAT a missing lock file
  // reads as not free. Closing the descriptor on return lets the lock go.
  const common::Fd fd(::open((table / ".lock").c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// A generation written in steps gives the files overwrite() gives, its rows
// and vectors written at once on two threads, and the table stays as it
// was, its lock taken, until publish(); one dropped unpublished, or whose
// vectors are refused, leaves no file behind.
TEST(SemanticStore, AGenerationWriterPublishesWhatOverwriteWritesAndDropsItsFilesUnpublished) {
  std::vector<VectorRow> rows;
  std::vector<embeddings::SparseVector> vectors;
  for (int i = 0; i < 9; ++i) {
    Vector v(40, 0.0f);
    v[static_cast<std::size_t>(i * 5) % 40] = 1.0f + static_cast<float>(i);
    vectors.push_back(embeddings::to_sparse(v));
    // Nine rows share four paths, so f0.py holds rows 0, 4 and 8 and files interleave. The start
    // line i keeps the chunk ids distinct.
    rows.push_back(make_row("w", "f" + std::to_string(i % 4) + ".py", i, i + 2, std::move(v)));
    if (i % 3 == 0) rows.back().symbol_name.clear();
  }
  // The rows' columns as the writer takes them; an empty symbol name given
  // as a view without a pointer is still stored as empty text.
  bool columns_read_after_insertion = false;
  bool inserted = false;
  auto columns = [&](std::size_t i) {
    // Once set, the flag stays set, so a single late read is remembered until the check after the
    // loop.
    columns_read_after_insertion = columns_read_after_insertion || inserted;
    RowColumns out = row_columns(rows[i]);
    if (out.symbol_name.empty()) out.symbol_name = std::string_view();
    return out;
  };
  auto file_path = [&](std::size_t i) -> std::string_view { return rows[i].file_path; };
  TempDir tmp;
  // The table written in one call is the reference for the stepwise one, kept in its own directory
  // so that neither affects the other.
  SemanticStore(tmp / "whole").overwrite("t", rows, "state");
  SemanticStore store(tmp / "steps");
  const std::vector<VectorRow> old_rows = tagged_rows("old", 2);
  store.overwrite("t", old_rows, "old state");
  const fs::path table = tmp / "steps" / "t.lance";
  const RowsByPath old_table = store.rows_by_path("t");

  struct Ending {
    const char* label;
    bool finish;
    bool publish;
  };
  // The published ending has to come last: the two dropped ones, and the checks before publish(),
  // expect the old table to be live still.
  for (const Ending& ending :
       {Ending{"dropped after its rows", false, false}, Ending{"dropped once finished", true, false},
        Ending{"published", true, true}}) {
    SCOPED_TRACE(ending.label);
    {
      // The inner block ends the writer's life before the checks that follow it, because dropping
      // the writer is what removes unpublished files and frees the lock.
      GenerationWriter writer(store, "t");
      inserted = false;
      std::thread vectors_thread;
      if (ending.finish) vectors_thread = std::thread([&] { writer.write_vectors(vectors, file_path); });
      // The first callback runs when the rows are in, and the second then supplies the model
      // state. This order lets a caller go on learning the state while rows are being inserted.
      writer.write_rows(rows.size(), columns, [&] { inserted = true; }, [&] {
        EXPECT_TRUE(inserted);
        return std::string("state");
      });
      EXPECT_TRUE(inserted);
      // The vectors must be complete before finish(), which compares their count with the rows',
      // and a thread still joinable at the end of the block would terminate the process.
      if (vectors_thread.joinable()) vectors_thread.join();
      if (ending.finish) writer.finish();
      EXPECT_FALSE(lock_is_free(table));
      // Reads go through while the writer holds its lock, so the lock keeps out other writers and
      // not readers.
      EXPECT_EQ(store.rows_by_path("t"), old_table);
      EXPECT_EQ(store.model_state("t"), "old state");
      if (ending.publish) writer.publish();
    }
    EXPECT_TRUE(lock_is_free(table));
    expect_one_generation(table);
    if (!ending.publish) {
      EXPECT_EQ(store.rows_by_path("t"), old_table);
    }
  }
  EXPECT_FALSE(columns_read_after_insertion);
  // The vector file is compared byte for byte, while the rows are compared as they read back
  // through the store.
  EXPECT_EQ(vector_file_bytes(tmp / "steps", "t"), vector_file_bytes(tmp / "whole", "t"));
  EXPECT_EQ(store.rows_by_path("t"), SemanticStore(tmp / "whole").rows_by_path("t"));
  EXPECT_EQ(store.model_state("t"), "state");
  {
    std::string name = test_support::read_file(table / "CURRENT");
    name.pop_back();
    // Asks the database directly, since SQLite stores text bound from a null pointer as NULL, and
    // a row read back through the store might not show the difference from empty text.
    common::Database db = common::Database::open_read_only(table / (name + ".db"));
    auto nulls = db.prepare("SELECT count(*) FROM rows WHERE symbol_name IS NULL");
    ASSERT_TRUE(nulls.step());
    EXPECT_EQ(nulls.column_int(0), 0);
  }

  // Vectors that cannot form a table are refused before they are written;
  // vectors of another count than the rows', when the state is added.
  std::vector<embeddings::SparseVector> short_one = vectors;
  // The last vector lists only coordinate 0, which is valid for 39 dimensions as well as 40, so
  // the differing length alone causes the refusal.
  short_one.back().dims = 39;
  std::vector<embeddings::SparseVector> fewer(vectors.begin(), vectors.end() - 1);
  {
    GenerationWriter writer(store, "t");
    writer.write_rows(rows.size(), columns);
    raised_message<InvalidVectorsError>([&] { writer.write_vectors(short_one, file_path); },
                                        "InvalidVectorsError");
    // Five entries are the four of the published generation plus the rows database of the
    // unfinished one. A sixth would mean that a vector file had been started before the check.
    EXPECT_EQ(entry_names(table).size(), 5u) << ::testing::PrintToString(entry_names(table));
  }
  {
    GenerationWriter writer(store, "t");
    writer.write_rows(rows.size(), columns);
    writer.write_vectors(fewer, file_path);
    // write_vectors accepts the eight vectors, as they are sound in themselves. The mismatch with
    // nine rows comes out when the two halves are brought together.
    raised_message<InvalidVectorsError>([&] { writer.finish(); }, "InvalidVectorsError");
  }
  // A state that never comes (the model failed while the rows went in) is
  // raised where the rows are written, and nothing of the generation stays.
  {
    GenerationWriter writer(store, "t");
    EXPECT_EQ(raised_message<InvalidVectorsError>(
                  [&] {
                    writer.write_rows(rows.size(), columns, {},
                                      []() -> std::string { throw InvalidVectorsError("no state learnt"); });
                  },
                  "InvalidVectorsError"),
              "no state learnt");
  }
  // Three writers have failed by now, and the table must still hold just the published files with
  // their state.
  expect_one_generation(table);
  EXPECT_EQ(store.model_state("t"), "state");
}
TEST(SemanticStore, EmptyOverwriteRemovesTheTableAndMissingTablesAreEmpty) {
  TempDir tmp;
  SemanticStore store(tmp / "db");
  // Asking about a table that was never written is not an error: the reads give empty answers, and
  // dropping it does nothing to complain about.
  EXPECT_EQ(store.table_identity("nothing"), std::nullopt);
  EXPECT_TRUE(store.search("nothing", {1.0f}, 30).empty());
  EXPECT_TRUE(store.rows_by_path("nothing").empty());
  EXPECT_EQ(store.model_state("nothing"), "");
  store.drop("nothing");
  EXPECT_TRUE(fs::is_directory(tmp / "db"));

  store.overwrite("demo", tagged_rows("a", 10));
  EXPECT_EQ(store.search("demo", Vector(8, 1.0f), 30).size(), 10u);
  // Overwriting with no rows takes the table's directory away instead of storing an empty
  // generation, so afterwards it is the same as a table that never existed.
  store.overwrite("demo", {});
  EXPECT_FALSE(fs::exists(tmp / "db" / "demo.lance"));
  EXPECT_EQ(store.table_identity("demo"), std::nullopt);
  EXPECT_TRUE(store.search("demo", Vector(8, 1.0f), 30).empty());

  store.overwrite("demo", tagged_rows("a", 2));
  store.drop("demo");
  EXPECT_FALSE(fs::exists(tmp / "db" / "demo.lance"));
}

TEST(SemanticStore, RowsWithoutPrefixOrFormatColumnsReadAsLegacyIdentity) {
  TempDir tmp;
  SemanticStore store(tmp.path());
  VectorRow row = make_row("a", "x.py", 1, 2, {1.0f, 0.0f});
  row.query_prefix.reset();
  row.doc_prefix.reset();
  row.content_format.reset();
  store.overwrite("old", {row});
  // Absent prefixes count as empty and an absent format as 0 in the identity, yet the next check
  // shows that the row itself reads back with the fields still unset, not filled with those
  // defaults.
  EXPECT_EQ(store.table_identity("old"), (TableIdentity{"trevik-hash", "1", "", "", 0}));
  EXPECT_EQ(store.rows_by_path("old")[0].second[0], row);
}

TEST(SemanticStore, RefusesBadNamesAndVectorsBeforeTouchingTheDisk) {
  TempDir tmp;
  const fs::path db_dir = tmp / "db";
  SemanticStore store(db_dir);
  // The names cover a parent step, a separator, the empty name, capitals, a zero byte and a
  // leading dot. The zero-byte name needs its length of 3, or the string would be just "x", which
  // would not test the rule.
  for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string(),
                                  std::string("UPPER"), std::string("x\0y", 3), std::string(".hidden")}) {
    raised_message<configuration::InvalidValueError>([&] { store.overwrite(name, tagged_rows("a", 1)); },
                                                     "InvalidValueError");
    raised_message<configuration::InvalidValueError>([&] { store.search(name, {1.0f}, 1); },
                                                     "InvalidValueError");
  }
  EXPECT_FALSE(fs::exists(db_dir));
  // This is where "../x" would have landed: joined to the db directory, it climbs one level to the
  // temporary one.
  EXPECT_FALSE(fs::exists(tmp / "x.lance"));

  store.overwrite("demo", tagged_rows("a", 3));
  const auto before = store.rows_by_path("demo");
  std::vector<VectorRow> mixed = tagged_rows("b", 3);
  // Rows 0 and 1 keep 8 values and row 2 now has 9. The message names the first row as the measure
  // and the first one that differs from it.
  mixed[2].vector.push_back(0.5f);
  EXPECT_EQ(
      raised_message<InvalidVectorsError>([&] { store.overwrite("demo", mixed); }, "InvalidVectorsError"),
      "vectors of several lengths: row 0 has 8, row 2 ('f2.py') has 9");
  std::vector<VectorRow> nan = tagged_rows("b", 3);
  nan[1].vector[3] = std::nanf("");
  raised_message<InvalidVectorsError>([&] { store.overwrite("demo", nan); }, "InvalidVectorsError");
  std::vector<VectorRow> inf = tagged_rows("b", 3);
  inf[0].vector[0] = INFINITY;
  raised_message<InvalidVectorsError>([&] { store.overwrite("demo", inf); }, "InvalidVectorsError");
  // Three refused replacements in a row must leave the earlier rows as they were, with no
  // half-written generation beside them.
  EXPECT_EQ(store.rows_by_path("demo"), before);
  expect_one_generation(db_dir / "demo.lance");

  // The stored vectors have 8 values and the query has 2. This is the caller's mistake, so it
  // raises InvalidVectorsError and not the error for a broken table.
  raised_message<InvalidVectorsError>([&] { store.search("demo", {1.0f, 0.0f}, 3); }, "InvalidVectorsError");
}

// Each way a stored table can be broken raises VectorTableError, never a
// crash or a wrong answer.
TEST(SemanticStore, UnreadableTablesRaiseVectorTableError) {
  struct Case {
    const char* label;
    void (*damage)(const fs::path& table, const std::string& generation);
  };
  // Each case damages a different link in the chain from the pointer to the generation's files to
  // the rows inside. Cutting the vector file to 40 bytes leaves something to open but not enough
  // for three rows.
  const Case cases[] = {
      {"pointer_names_no_generation",
       [](const fs::path& t, const std::string&) {
         // A path leading out of the table's directory stands where the name of a generation
         // belongs.
         test_support::write_file(t / "CURRENT", "../../etc/passwd\n");
       }},
      {"generation_files_missing",
       [](const fs::path& t, const std::string& g) {
         fs::remove(t / (g + ".f32"));
         fs::remove(t / (g + ".db"));
       }},
      {"vector_file_truncated",
       [](const fs::path& t, const std::string& g) { fs::resize_file(t / (g + ".f32"), 40); }},
      {"rows_database_not_sqlite",
       [](const fs::path& t, const std::string& g) {
         test_support::write_file(t / (g + ".db"), "not a database");
       }},
      {"first_row_names_no_model",
       [](const fs::path& t, const std::string& g) {
         // The database stays valid SQLite here, so the fault lies in the content: the table's
         // identity needs a model name and finds none.
         auto db = common::Database::open(t / (g + ".db"));
         db.exec("UPDATE rows SET model_name = NULL");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    SemanticStore(tmp.path()).overwrite("demo", tagged_rows("a", 3));
    const fs::path table = tmp / "demo.lance";
    std::string generation = test_support::read_file(table / "CURRENT");
    generation.pop_back();
    c.damage(table, generation);
    // A fresh store object reads the damaged files, so nothing held in memory by the one that
    // wrote them can hide the damage.
    SemanticStore store(tmp.path());
    // Asking for the identity is enough to bring out every case, even the one where only the
    // vector file is damaged.
    raised_message<VectorTableError>([&] { store.table_identity("demo"); }, "VectorTableError");
    // A new replacement repairs the table.
    store.overwrite("demo", tagged_rows("b", 2));
    EXPECT_EQ(store.search("demo", Vector(8, 1.0f), 10).size(), 2u);
  }
}

// A vector file cut short in place by an outside hand after a search read
// it leaves the searches that follow to answer, where its mapping killed
// the process with SIGBUS.
TEST(SemanticStore, AVectorFileCutShortAfterItWasReadKeepsTheProcessAlive) {
  TempDir tmp;
  SemanticStore store(tmp.path());
  store.overwrite("demo", tagged_rows("a", 3000));
  // This search makes the store read the vector file, and the same store object must be used again
  // below for the test to mean anything.
  ASSERT_EQ(store.search("demo", Vector(8, 1.0f), 10).size(), 10u);
  const fs::path table = tmp / "demo.lance";
  std::string generation = test_support::read_file(table / "CURRENT");
  generation.pop_back();
  // Cuts the same file down to nothing instead of replacing it. Touching a mapped page beyond the
  // new end would raise SIGBUS, which no exception handler can catch.
  fs::resize_file(table / (generation + ".f32"), 0);
  EXPECT_EQ(store.search("demo", Vector(8, 1.0f), 10).size(), 10u);
}

TEST(SemanticStore, ReaderProcessSeesOneGenerationAtATimeDuringFiftyReplacements) {
  TempDir tmp;
  const fs::path db_dir = tmp / "db";
  // The sets differ in both tag and size, so a mix of tags, or one set's rows in the wrong number,
  // shows in the reader's line.
  const std::vector<VectorRow> set_a = tagged_rows("a", 20);
  const std::vector<VectorRow> set_b = tagged_rows("b", 25);
  SemanticStore writer(db_dir);
  writer.overwrite("demo", set_a);

  const fs::path out_path = tmp / "reader.out";
  const fs::path stop = tmp / "stop";
  const common::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(out);
  auto child = common::ChildProcess::spawn(
      {test_support::test_program("semantic_store_reader").string(), db_dir.string(), "demo", stop.string()},
      {.stdout_fd = out.get()});
  const auto started = std::chrono::steady_clock::now();
  // Waits up to 20 seconds for the reader's first line. Without this the fifty replacements could
  // be over before the child had started, and nothing would have run side by side.
  while (test_support::read_file(out_path).empty() &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Even turns write set b and odd ones set a. Set a is live at the start, so each replacement
  // changes what a reader should see, and the last, i = 49, leaves a.
  for (int i = 0; i < 50; ++i) writer.overwrite("demo", i % 2 == 0 ? set_b : set_a);
  // The reader looks for this file between searches, so it finishes its current line and exits
  // with 0.
  test_support::write_file(stop, "");
  ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0);

  const std::string output = test_support::read_file(out_path);
  std::size_t answers = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end - start);
    // The reader's MIXED and ERROR lines match neither text, so a failed search counts against the
    // store just as a mixed answer does.
    EXPECT_TRUE(line == "a 20" || line == "b 25") << line;
    ++answers;
    start = end + 1;
  }
  // Empty output would skip the loop and pass without having checked anything.
  EXPECT_GT(answers, 0u);
  expect_one_generation(db_dir / "demo.lance");
}

}  // namespace
}  // namespace trevik::semantic::testing
