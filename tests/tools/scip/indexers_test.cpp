// The real npm indexers on tiny projects, invoked the way the index pipeline
// invokes them, then converted by the `scip` program: definitions,
// references and implementation relationships reach the converter tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "chunk_reader.hpp"
#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "plinwick/plinwick.hpp"
#include "support/paths.hpp"
#include "support/temp_repo.hpp"

namespace trevik::scip_convert {
namespace {

using common::Database;
using plinwick::ScipOccurrence;
using plinwick::ScipRelationship;
using test_support::GitRepo;
using test_support::TempDir;
using Paths = std::vector<std::string>;

// Runs a step in `cwd` with the bin directory first on PATH, as the pipeline
// finds its programs there. The time-out only guards against a hung child:
// scip-python alone takes a minute on a loaded machine.
void run_step(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  // getenv gives null when PATH is unset, and streaming or appending a null char pointer is
  // undefined, so the concatenation below puts an empty string in its place.
  const char* path = std::getenv("PATH");
  const common::RunResult r = common::run_process(
      argv, {.cwd = cwd,
             .env = {{"PATH", test_support::bin_dir().string() + ":" + (path ? path : "")}},
             .timeout = std::chrono::seconds(600)});
  // ASSERT_EQ returns from run_step only, and needs a void function to do so; callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(r.returncode, 0) << argv[0] << "\nstdout:\n" << r.stdout_data << "\nstderr:\n" << r.stderr_data;
}

// Sorted by path, so the result can be compared with a plain list; the lists in Expected must be
// in the same byte order.
Paths documents(Database& db) {
  Paths out;
  auto stmt = db.prepare("SELECT relative_path FROM documents ORDER BY relative_path");
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

// The one full symbol whose text ends with `suffix`.
std::string symbol_ending(Database& db, const std::string& suffix) {
  // A negative start makes substr count from the end: for the 18 characters of
  // "`pkg.shape`/Shape#" it compares the last 18 of each symbol. A method such as "Shape#area()."
  // ends differently and does not match its class. Unlike LIKE, the comparison respects case and
  // has no wildcards.
  auto stmt = db.prepare("SELECT symbol FROM global_symbols WHERE substr(symbol, -length(?1)) = ?1");
  stmt.bind(1, suffix);
  // The function returns a value, so ASSERT_ macros cannot be used here. The failure is recorded
  // and the caller goes on with an empty symbol.
  if (!stmt.step()) {
    ADD_FAILURE() << "no symbol ending " << suffix;
    return "";
  }
  // Copied out before the next step, which moves the statement off this row.
  std::string symbol = stmt.column_text(0);
  EXPECT_FALSE(stmt.step()) << "several symbols end " << suffix;
  return symbol;
}

// Paths of the documents whose chunks mention `symbol` with (or without) the
// definition role.
Paths mentioned_in(Database& db, const std::string& symbol, bool definition) {
  // Bit 1 of the role marks a definition, and the mask ignores other bits: role 3 counts as a
  // definition, role 2 does not. DISTINCT folds several mentions in one document, such as an
  // import and a use, into one path.
  auto stmt = db.prepare(
      "SELECT DISTINCT d.relative_path FROM mentions m JOIN global_symbols g ON g.id = m.symbol_id "
      "JOIN chunks c ON c.id = m.chunk_id JOIN documents d ON d.id = c.document_id "
      "WHERE g.symbol = ? AND (m.role & 1) = ? ORDER BY d.relative_path");
  stmt.bind_all(symbol, definition ? 1 : 0);
  Paths out;
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

// An unknown symbol and a symbol without relationships both give an empty list, so a caller that
// expects some must check the size or compare the whole list.
std::vector<ScipRelationship> relationships(Database& db, const std::string& symbol) {
  auto stmt =
      db.prepare("SELECT relationships FROM global_symbols WHERE symbol = ? AND relationships IS NOT NULL");
  stmt.bind(1, symbol);
  if (!stmt.step()) return {};
  return plinwick::decode_relationships(stmt.column_blob(0));
}

bool has_enclosing_range(Database& db, const std::string& symbol) {
  auto stmt = db.prepare(
      "SELECT COUNT(*) FROM defn_enclosing_ranges r JOIN global_symbols g ON g.id = r.symbol_id WHERE "
      "g.symbol = ?");
  stmt.bind(1, symbol);
  // COUNT yields a row even when nothing matches, so the count decides, not the presence of a row.
  return stmt.step() && stmt.column_int(0) > 0;
}

// What a project of a subclass Square of Shape, both with area(), used from a
// third file, must leave in the tables.
struct Expected {
  Paths documents;
  // This and the next three are matched by symbol_ending, so each must fit exactly one symbol in
  // the whole index. The part before the suffix, with scheme, package and version, is left open.
  std::string square;  // symbol suffixes
  std::string shape;
  std::string square_area;
  std::string shape_area;
  std::string square_file;
  std::string shape_file;
  std::string user_file;
  // Zero-based line, start column and end column, with the end exclusive: the three-number form
  // SCIP uses for a range within one line.
  std::vector<std::int32_t> square_definition;  // range
};

class RealIndexerTest : public ::testing::Test {
 protected:
  // Indexer with "--output" and the index path, then the conversion, then the
  // checks of `expected`.
  void index_and_check(std::vector<std::string> indexer, const Expected& expected) {
    // Both outputs go to a folder apart from the repository, so they are not among the files being
    // indexed.
    const auto index_path = (scratch_ / "index.scip").string();
    const auto db_path = (scratch_ / "index.db").string();
    indexer.insert(indexer.end(), {"--output", index_path});
    // Without this wrapper a failed indexer would be followed by a conversion of an index that may
    // not exist, hiding the first error.
    ASSERT_NO_FATAL_FAILURE(run_step(indexer, repo_.root()));
    ASSERT_NO_FATAL_FAILURE(
        run_step({"scip", "expt-convert", "--output", db_path, index_path}, repo_.root()));
    Database db = Database::open(db_path, Database::Mode::ReadOnly);

    EXPECT_EQ(documents(db), expected.documents);
    const std::string square = symbol_ending(db, expected.square);
    const std::string shape = symbol_ending(db, expected.shape);
    // The four mention checks follow the chain of use: the user file names Square but not Shape,
    // and Square's file names Shape. A project given to this method must keep to that shape.
    EXPECT_EQ(mentioned_in(db, square, true), Paths{expected.square_file});
    EXPECT_EQ(mentioned_in(db, square, false), Paths{expected.user_file});
    EXPECT_EQ(mentioned_in(db, shape, true), Paths{expected.shape_file});
    EXPECT_EQ(mentioned_in(db, shape, false), Paths{expected.square_file});
    EXPECT_TRUE(has_enclosing_range(db, square));
    // Compared as a whole, so a second relationship or another flag set on it fails. The check of
    // area() below looks only at the count, the target and the implementation flag.
    EXPECT_EQ(relationships(db, square),
              (std::vector<ScipRelationship>{{.symbol = shape, .is_implementation = true}}));
    const auto area = relationships(db, symbol_ending(db, expected.square_area));
    // Must be fatal, since area[0] is read next.
    ASSERT_EQ(area.size(), 1u);
    EXPECT_EQ(area[0].symbol, symbol_ending(db, expected.shape_area));
    EXPECT_TRUE(area[0].is_implementation);

    const auto occs = document_occurrences(db, expected.square_file);
    // The definition's range is looked up in the document's occurrences, by symbol and role,
    // because the mention queries give only paths.
    const auto definition = std::find_if(occs.begin(), occs.end(), [&](const ScipOccurrence& o) {
      return o.symbol == square && o.is_definition();
    });
    // Stops before the end iterator would be dereferenced.
    ASSERT_NE(definition, occs.end());
    EXPECT_EQ(definition->range, expected.square_definition);
  }

  GitRepo repo_;
  TempDir scratch_;
};

// Shape is an interface here, so area() in Square implements a declaration without a body. The
// import and the implements clause both refer to Shape, yet give one path.
TEST_F(RealIndexerTest, TypeScriptClassImplementingAnInterface) {
  repo_.commit_files({
      {"tsconfig.json", R"({"compilerOptions": {"target": "es2020", "module": "commonjs", "strict": true}})"},
      {"src/shape.ts", "export interface Shape {\n  area(): number;\n}\n"},
      {"src/square.ts",
       "import { Shape } from \"./shape\";\n\nexport class Square implements Shape {\n"
       "  constructor(private side: number) {}\n  area(): number {\n    return this.side * this.side;\n  "
       "}\n}\n"},
      {"src/main.ts", "import { Square } from \"./square\";\n\nexport const total = new Square(2).area();\n"},
  });
  // The class stands on the third line, index 2. "export class " takes 13 columns and "Square" six
  // more, hence {2, 13, 19}.
  index_and_check({"scip-typescript", "index"},
                  {.documents = {"src/main.ts", "src/shape.ts", "src/square.ts"},
                   .square = "src/`square.ts`/Square#",
                   .shape = "src/`shape.ts`/Shape#",
                   .square_area = "src/`square.ts`/Square#area().",
                   .shape_area = "src/`shape.ts`/Shape#area().",
                   .square_file = "src/square.ts",
                   .shape_file = "src/shape.ts",
                   .user_file = "src/main.ts",
                   .square_definition = {2, 13, 19}});
}

// Here the base class is a concrete one whose area() is overridden, and the same relationships are
// expected as for an interface.
TEST_F(RealIndexerTest, PythonPackageWithAClassHierarchy) {
  repo_.commit_files({
      {"pkg/__init__.py", ""},
      {"pkg/shape.py", "class Shape:\n    def area(self) -> float:\n        return 0.0\n"},
      {"pkg/square.py",
       "from pkg.shape import Shape\n\n\nclass Square(Shape):\n    def __init__(self, side: float) -> None:\n"
       "        self.side = side\n\n    def area(self) -> float:\n        return self.side * self.side\n"},
      {"pkg/use.py",
       "from pkg.square import Square\n\n\ndef total() -> float:\n    return Square(2.0).area()\n"},
  });
  // The empty __init__.py is still expected as a document. Two blank lines after the import put
  // the class on line index 3, and "class " takes six columns, hence {3, 6, 12}.
  index_and_check({"scip-python", "index"},
                  {.documents = {"pkg/__init__.py", "pkg/shape.py", "pkg/square.py", "pkg/use.py"},
                   .square = "`pkg.square`/Square#",
                   .shape = "`pkg.shape`/Shape#",
                   .square_area = "`pkg.square`/Square#area().",
                   .shape_area = "`pkg.shape`/Shape#area().",
                   .square_file = "pkg/square.py",
                   .shape_file = "pkg/shape.py",
                   .user_file = "pkg/use.py",
                   .square_definition = {3, 6, 12}});
}

}  // namespace
}  // namespace trevik::scip_convert
