// The converter library on hand-built indexes: tables, blobs and indexes.
#include <gtest/gtest.h>

#include <zstd.h>

#include <tuple>

#include "chunk_reader.hpp"
#include "common/sqlite.hpp"
#include "plinwick/plinwick.hpp"
#include "plinwick/scip.pb.h"
#include "scip/scip_convert.hpp"
#include "support/temp_repo.hpp"

namespace trevik::scip_convert {
namespace {

using common::Database;
using plinwick::ScipOccurrence;
using plinwick::ScipRelationship;
using test_support::TempDir;
using Rows = std::vector<std::vector<common::SqlValue>>;

// The part that all global symbols here share. The trailing space separates it from the
// descriptor.
constexpr std::string_view PKG = "scip-python python pkg 1.0 ";

// An empty descriptor gives the bare prefix, which one test uses as an enclosing symbol.
std::string sym(std::string_view descriptor) { return std::string(PKG) + std::string(descriptor); }

// Adds an occurrence; `typed` of three or four values sets the typed range,
// `packed` the deprecated one.
scip::Occurrence& occ(scip::Document& doc, const std::string& symbol, int roles, std::vector<int> typed,
                      std::vector<int> packed = {}) {
  // The returned reference points into `doc`, so a caller can go on to add an enclosing range.
  // Nothing is checked: a `typed` of another size sets no range, and `packed` is copied at
  // whatever length, which is how the tests build invalid occurrences.
  scip::Occurrence& o = *doc.add_occurrences();
  o.set_symbol(symbol);
  o.set_symbol_roles(roles);
  if (typed.size() == 3) {
    o.mutable_single_line_range()->set_line(typed[0]);
    o.mutable_single_line_range()->set_start_character(typed[1]);
    o.mutable_single_line_range()->set_end_character(typed[2]);
  } else if (typed.size() == 4) {
    o.mutable_multi_line_range()->set_start_line(typed[0]);
    o.mutable_multi_line_range()->set_start_character(typed[1]);
    o.mutable_multi_line_range()->set_end_line(typed[2]);
    o.mutable_multi_line_range()->set_end_character(typed[3]);
  }
  for (int v : packed) o.add_range(v);
  return o;
}

// Reads the full result into memory so that a table can be compared with a literal in one step. A
// NULL column compares equal to `nullptr`.
Rows rows(Database& db, const std::string& sql) {
  Rows out;
  auto stmt = db.prepare(sql);
  while (stmt.step()) {
    std::vector<common::SqlValue> row;
    for (int i = 0; i < stmt.column_count(); ++i) row.push_back(stmt.column_value(i));
    out.push_back(std::move(row));
  }
  return out;
}

// Throws, and so fails the test, when the query gives no row or its first value is not an integer.
std::int64_t count(Database& db, const std::string& sql) {
  return std::get<std::int64_t>(rows(db, sql).at(0).at(0));
}

// Tests build an index in memory, write it through `convert` and look at the result with SQL. Each
// call writes the same index.db and overwrites `summary_`, so the summary belongs to the latest
// conversion.
class ConvertTest : public ::testing::Test {
 protected:
  // The database is opened again read-only, so the tests see what reached the file.
  Database convert(const scip::Index& index, const ConvertOptions& options = {}) {
    summary_ = write_index_db(index, dir_ / "index.db", options);
    return Database::open(dir_ / "index.db", Database::Mode::ReadOnly);
  }
  TempDir dir_;
  ConvertSummary summary_;
};

TEST_F(ConvertTest, KeepsValidRangesSortedByRangeThenSymbolAndDropsTheRest) {
  scip::Index index;
  scip::Document& doc = *index.add_documents();
  doc.set_relative_path("a.py");
  occ(doc, sym("b."), 8, {3, 4, 9}, {1, 2, 3, 4});  // typed wins over deprecated
  occ(doc, sym("a."), 8, {3, 4, 9});                // same range: symbol order
  occ(doc, sym("m."), 1, {1, 0, 5, 2});             // multi-line
  occ(doc, sym("d."), 8, {}, {2, 1, 6});            // deprecated only
  occ(doc, sym("e."), 8, {}, {0, 5, 1, 0});         // deprecated four values
  // These four must be dropped: two values and five values are no range, a line may not be
  // negative, and the last has no range at all.
  occ(doc, sym("bad2."), 8, {}, {1, 2});
  occ(doc, sym("bad5."), 8, {}, {1, 2, 3, 4, 5});
  occ(doc, sym("neg."), 8, {-1, 0, 2});
  occ(doc, sym("none."), 8, {});
  // The largest value of a 32-bit int. A range that ends on this line must pass through unharmed,
  // which arithmetic such as end + 1 would break by overflowing.
  constexpr int MAX = 2147483647;
  occ(doc, sym("huge."), 8, {}, {MAX, 0, MAX, MAX});
  Database db = convert(index);

  // Sorted by range and then by symbol, unlike the order of insertion. Ranges keep their three or
  // four values, and "b." shows its typed range 3, 4, 9 instead of the deprecated 1, 2, 3, 4.
  const std::vector<ScipOccurrence> expected = {
      {{0, 5, 1, 0}, sym("e."), 8, {}}, {{1, 0, 5, 2}, sym("m."), 1, {}},
      {{2, 1, 6}, sym("d."), 8, {}},    {{3, 4, 9}, sym("a."), 8, {}},
      {{3, 4, 9}, sym("b."), 8, {}},    {{MAX, 0, MAX, MAX}, sym("huge."), 8, {}},
  };
  EXPECT_EQ(document_occurrences(db, "a.py"), expected);
  EXPECT_EQ(rows(db, "SELECT start_line, end_line FROM chunks"), (Rows{{0, MAX}}));
  // Dropped occurrences leave no symbol rows behind.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM global_symbols"), 6);
  // The stored occurrence is the indexer's own, deprecated field included.
  const auto blob =
      std::get<std::vector<std::uint8_t>>(rows(db, "SELECT occurrences FROM chunks").at(0).at(0));
  scip::Document stored;
  ASSERT_TRUE(stored.ParseFromString(
      plinwick::decompress_blob({reinterpret_cast<const char*>(blob.data()), blob.size()})));
  // Index 4 is "b." in sorted order (e, m, d, a, b). Its four deprecated values are still stored
  // although the typed range decided its place.
  EXPECT_EQ(stored.occurrences(4).range_size(), 4);
  // The blob is a Document message that carries the occurrences but not the path, which has its
  // own column.
  EXPECT_TRUE(stored.relative_path().empty());
}

TEST_F(ConvertTest, ChunksHoldAboutChunkSizeOccurrencesAndKeepALineTogether) {
  scip::Index index;
  scip::Document& doc = *index.add_documents();
  doc.set_relative_path("a.py");
  for (int line : {0, 0, 0, 1, 2, 2, 3}) occ(doc, sym("f."), 8, {line, 0, 1});
  Database db = convert(index, {.chunk_size = 2});
  EXPECT_EQ(rows(db, "SELECT chunk_index, start_line, end_line FROM chunks ORDER BY id"),
            (Rows{{0, 0, 0}, {1, 1, 2}, {2, 3, 3}}));
  EXPECT_EQ(document_occurrences(db, "a.py").size(), 7u);
  EXPECT_EQ(summary_.chunks, 3u);
  // One mention per chunk: same symbol and role within a chunk collapse.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM mentions"), 3);

  scip::Index big;
  scip::Document& many = *big.add_documents();
  many.set_relative_path("many.py");
  // The default size gives chunks of 200, 200 and 50 here.
  for (int line = 0; line < 450; ++line) occ(many, sym("f."), 8, {line, 0, 1});
  scip::Document& one_line = *big.add_documents();
  one_line.set_relative_path("one_line.py");
  for (int col = 0; col < 230; ++col) occ(one_line, sym("g."), 8, {7, col, col + 1});
  db = convert(big);
  // `chunk_index` starts again at 0 for each document.
  EXPECT_EQ(rows(db, "SELECT document_id, chunk_index, start_line, end_line FROM chunks ORDER BY id"),
            (Rows{{1, 0, 0, 199}, {1, 1, 200, 399}, {1, 2, 400, 449}, {2, 0, 7, 7}}));
}

TEST_F(ConvertTest, DocumentsRecordLanguageEncodingAndTextAndSkipARepeatedPath) {
  scip::Index index;
  // The last entry repeats the first path with another language, so it shows which of the two is
  // kept.
  const std::tuple<const char*, const char*, scip::PositionEncoding, const char*> docs[] = {
      {"u8.py", "python", scip::UTF8CodeUnitOffsetFromLineStart, "x = 1\n"},
      {"u16.ts", "", scip::UTF16CodeUnitOffsetFromLineStart, ""},
      {"u32.rs", "rust", scip::UTF32CodeUnitOffsetFromLineStart, ""},
      {"none.py", "", scip::UnspecifiedPositionEncoding, ""},
      {"u8.py", "again", scip::UTF8CodeUnitOffsetFromLineStart, ""},
  };
  for (const auto& [path, language, encoding, text] : docs) {
    scip::Document& d = *index.add_documents();
    d.set_relative_path(path);
    d.set_language(language);
    d.set_position_encoding(encoding);
    d.set_text(text);
  }
  // The repeated document's occurrences and symbols are not converted.
  occ(*index.mutable_documents(4), sym("repeat."), 1, {0, 0, 1});
  index.mutable_documents(4)->add_symbols()->set_symbol(sym("repeat_info."));
  Database db = convert(index);
  // The first document of a path wins: its language is "python", not "again". An empty language or
  // text and an unspecified encoding are stored as NULL, not as an empty string.
  EXPECT_EQ(rows(db, "SELECT language, relative_path, position_encoding, text FROM documents ORDER BY id"),
            (Rows{{"python", "u8.py", "UTF-8", "x = 1\n"},
                  {nullptr, "u16.ts", "UTF-16", nullptr},
                  {"rust", "u32.rs", "UTF-32", nullptr},
                  {nullptr, "none.py", nullptr, nullptr}}));
  EXPECT_EQ(summary_.documents, 4u);
  EXPECT_EQ(summary_.warnings, std::vector<std::string>{"warning: skipping repeated document 'u8.py'"});
  // Only the repeated document had an occurrence and a symbol, so any row here would have come
  // from it.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM global_symbols"), 0);
}

// Covers the three ways a symbol can turn up: with full information, with a bare name, and only in
// an occurrence. Local symbols and external ones get no row.
TEST_F(ConvertTest, SymbolInformationBecomesGlobalSymbolRows) {
  scip::Index index;
  scip::Document& doc = *index.add_documents();
  doc.set_relative_path("a.py");
  scip::SymbolInformation& child = *doc.add_symbols();
  child.set_symbol(sym("Child#"));
  child.set_kind(scip::SymbolInformation::Class);
  child.set_display_name("Child");
  child.add_documentation("first");
  child.add_documentation("second");
  child.set_enclosing_symbol(sym(""));
  child.mutable_signature_documentation()->set_text("class Child(Base)");
  scip::Relationship& base = *child.add_relationships();
  base.set_symbol(sym("Base#"));
  base.set_is_implementation(true);
  // Three flags at once on this relationship and a single one on the first, so a flag that is lost
  // or swapped with another kind shows in the decoded list.
  scip::Relationship& ref = *child.add_relationships();
  ref.set_symbol(sym("Other#"));
  ref.set_is_reference(true);
  ref.set_is_type_definition(true);
  ref.set_is_definition(true);
  doc.add_symbols()->set_symbol(sym("plain."));  // UnspecifiedKind, no relationships
  doc.add_symbols()->set_symbol("local 3");      // local: no row
  occ(doc, sym("Child#"), 1, {0, 6, 11});
  // Has no symbol information, so its row holds the name alone and the other columns are NULL.
  occ(doc, sym("seen_only."), 8, {1, 0, 3});
  occ(doc, "local 3", 1, {2, 0, 1});
  // A second document's information for a known symbol does not replace it.
  scip::Document& other = *index.add_documents();
  other.set_relative_path("b.py");
  scip::SymbolInformation& again = *other.add_symbols();
  again.set_symbol(sym("Child#"));
  again.set_display_name("Replaced");
  // The external symbol is listed but neither defined nor used in a document, and the expected
  // rows leave it out.
  index.add_external_symbols()->set_symbol(sym("External#"));

  Database db = convert(index);
  // Documentation parts are joined with a newline, and the kind is stored as its enum number, 7
  // for Class. The two `IS NULL` columns give 1 for a missing blob, so "plain." has NULL instead
  // of an empty frame.
  EXPECT_EQ(rows(db,
                 "SELECT symbol, display_name, kind, documentation, enclosing_symbol, signature IS NULL, "
                 "relationships IS NULL FROM global_symbols ORDER BY id"),
            (Rows{{sym("Child#"), "Child", 7, "first\nsecond", sym(""), 0, 0},
                  {sym("plain."), nullptr, nullptr, nullptr, nullptr, 1, 1},
                  {sym("seen_only."), nullptr, nullptr, nullptr, nullptr, 1, 1}}));
  EXPECT_EQ(summary_.symbols, 3u);

  auto stmt = db.prepare("SELECT relationships, signature FROM global_symbols WHERE symbol = ?");
  stmt.bind(1, sym("Child#"));
  ASSERT_TRUE(stmt.step());
  const std::string relationships = stmt.column_blob(0);
  // The first flag is the reference and the second the implementation. The last two are both set
  // in the second entry, so this does not tell them apart.
  EXPECT_EQ(plinwick::decode_relationships(relationships),
            (std::vector<ScipRelationship>{{sym("Base#"), false, true, false, false},
                                           {sym("Other#"), true, false, true, true}}));
  // The frame holds a SymbolInformation with nothing but the relationships.
  scip::SymbolInformation only;
  // Parsing the blob as a SymbolInformation shows that the other fields were not copied along with
  // the relationships.
  ASSERT_TRUE(only.ParseFromString(plinwick::decompress_blob(relationships)));
  EXPECT_TRUE(only.symbol().empty());
  EXPECT_EQ(only.documentation_size(), 0);
  EXPECT_FALSE(only.has_signature_documentation());
  // The frame header does not state the unpacked size, so a reader cannot size its buffer from the
  // header and has to decompress piece by piece.
  EXPECT_EQ(ZSTD_getFrameContentSize(relationships.data(), relationships.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  scip::Signature signature;
  ASSERT_TRUE(signature.ParseFromString(plinwick::decompress_blob(stmt.column_blob(1))));
  EXPECT_EQ(signature.text(), "class Child(Base)");

  // With the option off the column is NULL in every row, even for "Child#", which has two
  // relationships.
  db = convert(index, {.write_relationships = false});
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM global_symbols WHERE relationships IS NOT NULL"), 0);
}

// A mention is one pair of symbol and role in a chunk, while an enclosing range is stored only for
// a definition, which is a role with bit 1 set.
TEST_F(ConvertTest, MentionsAndEnclosingRangesCoverGlobalSymbolsOnly) {
  scip::Index index;
  scip::Document& doc = *index.add_documents();
  doc.set_relative_path("a.py");
  // Typed enclosing range wins over the deprecated one.
  scip::Occurrence& f = occ(doc, sym("f()."), 1, {1, 4, 5});
  // The start character is left unset and reads back as 0, the protobuf default.
  f.mutable_multi_line_enclosing_range()->set_start_line(1);
  f.mutable_multi_line_enclosing_range()->set_end_line(3);
  f.mutable_multi_line_enclosing_range()->set_end_character(8);
  for (int v : {9, 9, 9, 9}) f.add_enclosing_range(v);
  // Deprecated single-line enclosing range on a definition with more roles.
  scip::Occurrence& g = occ(doc, sym("g()."), 1 | 16, {5, 4, 5});
  // Three values mean a range within one line: 5, 0, 20 becomes start 5, 0 and end 5, 20. The
  // roles 1 | 16 make 17, which still has the definition bit.
  for (int v : {5, 0, 20}) g.add_enclosing_range(v);
  occ(doc, sym("h()."), 1, {6, 0, 1});  // definition without enclosing range
  scip::Occurrence& read = occ(doc, sym("f()."), 8, {7, 0, 1});
  // Role 8 lacks the definition bit, so this range must not be stored; the occurrence still counts
  // as a mention.
  for (int v : {7, 0, 9}) read.add_enclosing_range(v);  // not a definition
  scip::Occurrence& local = occ(doc, "local 0", 1, {8, 0, 1});
  // A local symbol has no global row to point to, so it yields neither a mention nor an enclosing
  // range.
  for (int v : {8, 0, 9, 0}) local.add_enclosing_range(v);
  scip::Occurrence& invalid = occ(doc, sym("i()."), 1, {9, 0, 1});
  // The negative character makes only the enclosing range invalid. The occurrence itself is kept,
  // so "i()." has a mention but no enclosing range.
  for (int v : {9, -1, 9}) invalid.add_enclosing_range(v);
  Database db = convert(index);

  // Roles are stored whole, not bit by bit: "g()." has a single row with 17. "f()." has two rows
  // because its roles 1 and 8 differ.
  EXPECT_EQ(
      rows(db,
           "SELECT g.symbol, m.role FROM mentions m JOIN global_symbols g ON g.id = m.symbol_id "
           "ORDER BY g.symbol, m.role"),
      (Rows{{sym("f()."), 1}, {sym("f()."), 8}, {sym("g()."), 17}, {sym("h()."), 1}, {sym("i()."), 1}}));
  // Of the six occurrences only the definitions "f()." and "g()." have both a global symbol and a
  // valid enclosing range.
  EXPECT_EQ(rows(db,
                 "SELECT d.document_id, g.symbol, start_line, start_char, end_line, end_char "
                 "FROM defn_enclosing_ranges d JOIN global_symbols g ON g.id = d.symbol_id ORDER BY d.id"),
            (Rows{{1, sym("f()."), 1, 0, 3, 8}, {1, sym("g()."), 5, 0, 5, 20}}));
  // The local occurrence stays in the blob.
  EXPECT_EQ(document_occurrences(db, "a.py").at(4).symbol, "local 0");
}

TEST_F(ConvertTest, CreatesTheLookupIndexes) {
  // An index without documents still has to give a complete schema.
  Database db = convert(scip::Index{});
  // SQLite keeps no SQL text for the indexes it makes itself for constraints, so `sql IS NOT NULL`
  // leaves just those created explicitly. The `2` in ORDER BY is the second result column, the
  // list of indexed columns.
  EXPECT_EQ(rows(db,
                 "SELECT m.name, group_concat(i.name, ',') FROM sqlite_master m, pragma_index_info(m.name) i "
                 "WHERE m.type = 'index' AND m.sql IS NOT NULL GROUP BY m.name ORDER BY m.tbl_name, 2"),
            (Rows{{"idx_chunks_doc", "document_id"},
                  {"idx_chunks_doc_lines", "document_id,start_line,end_line"},
                  {"idx_defn_doc_lines", "document_id,start_line,end_line"},
                  {"idx_defn_symbol", "symbol_id"},
                  {"idx_global_symbols_symbol", "symbol"},
                  {"idx_mentions_symbol_role", "symbol_id,role"}}));
}

TEST_F(ConvertTest, ReplacesAnExistingOutputWholeAndLeavesNoTemporaryFiles) {
  // The old content is no database, so the conversion can succeed only by replacing the file, not
  // by opening and updating it.
  test_support::write_file(dir_ / "index.db", "not a database");
  scip::Index index;
  index.add_documents()->set_relative_path("a.py");
  Database db = convert(index);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM documents"), 1);
  // Closed before the directory is listed, so that the reader's own connection plays no part in
  // what is found there.
  db.close();
  EXPECT_EQ(test_support::entry_names(dir_.path()), std::vector<std::string>{"index.db"});

  // The parent directory is missing. The writer must report that with its own error type and must
  // not create the directory.
  EXPECT_THROW(write_index_db(index, dir_ / "missing/index.db"), ConvertError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(ConvertTest, ReadingAnIndexFileFailsClearly) {
  scip::Index index;
  index.add_documents()->set_relative_path("a.py");
  // The good file shows that the reader accepts what protobuf writes, so the failures below come
  // from the contents and not from the way the files are made.
  test_support::write_file(dir_ / "good.scip", index.SerializeAsString());
  EXPECT_EQ(read_index_file(dir_ / "good.scip").documents(0).relative_path(), "a.py");

  // An index without documents is still an index when its indexer wrote
  // metadata.
  scip::Index metadata_only;
  // Metadata alone makes the difference between an index with no documents, which is accepted, and
  // an empty file, which is refused.
  metadata_only.mutable_metadata()->mutable_tool_info()->set_name("scip-python");
  test_support::write_file(dir_ / "metadata.scip", metadata_only.SerializeAsString());
  EXPECT_EQ(read_index_file(dir_ / "metadata.scip").documents_size(), 0);

  test_support::write_file(dir_ / "bad.scip", "\xff\xff\xff garbage");
  const std::string whole = index.SerializeAsString();
  // The message is 8 bytes long: a tag, the length 6 and the document. With the last 2 bytes cut,
  // the length promises more than is left and parsing fails.
  test_support::write_file(dir_ / "truncated.scip", whole.substr(0, whole.size() - 2));
  test_support::write_file(dir_ / "empty.scip", "");
  // Protobuf accepts a field it does not know, and also a file of zero bytes, so a successful
  // parse alone does not prove an index. Both cases must be reported as empty.
  test_support::write_file(dir_ / "unknown_fields.scip", "\x78\x01");  // field 15, a varint
  // The directory itself is the last case: it exists, so it needs an answer other than the one for
  // an absent file.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir_ / "absent.scip", "No such file or directory"}, {dir_ / "bad.scip", "not a SCIP index"},
      {dir_ / "truncated.scip", "not a SCIP index"},       {dir_ / "empty.scip", "it is empty"},
      {dir_ / "unknown_fields.scip", "it is empty"},       {dir_.path(), "not a regular file"},
  };
  for (const auto& [path, text] : cases) {
    try {
      // Returning normally is a failure too, which the next line records; without it a case that
      // stopped throwing would pass unseen.
      read_index_file(path);
      ADD_FAILURE() << path;
    } catch (const ConvertError& e) {
      // Only a part of the message is looked for, so the rest of its wording may change without
      // breaking the test.
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace trevik::scip_convert
