// Read functions over the syntax tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/sqlite.hpp"
#include "orvello/orvello.hpp"
#include "orvello/read_internal.hpp"

namespace {

namespace orvello = trevik::orvello;
namespace detail = trevik::orvello::detail;
using trevik::common::Database;
using trevik::symbols::DescriptorKind;

struct Decl {
  std::string id;
  std::string file;
  std::string name;
  std::string qualified;
  std::string kind;
  std::optional<std::string> parent;
  int selection_start;
};

class SyntaxReads : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec(orvello::SYNTAX_SCHEMA);
    db_.exec(
        "INSERT INTO syntax_files (file_path, in_scope, state, reason, scip_outline, scip_definition) VALUES "
        "('a.py', 1, 'parsed', NULL, 1, 0), ('b.py', 1, 'partial', 'grammar produced error or missing "
        "nodes', 1, 1), "
        "('empty.py', 1, 'parsed', NULL, 0, 0)");
    for (const auto& d : std::vector<Decl>{
             {"syntax:3", "a.py", "c", "a.b.c", "METHOD", "syntax:9", 40},
             {"syntax:1", "a.py", "c", "b.c", "TERM", std::nullopt, 10},
             {"syntax:2", "a.py", "c", "xb.c", "TERM", std::nullopt, 10},
             {"syntax:4", "a.py", "Inner", "pkg.Outer.Inner", "TYPE", std::nullopt, 60},
             {"syntax:5", "a.py", "x.y", "x.y", "TYPE_PARAMETER", std::nullopt, 70},
             {"syntax:6", "b.py", "c", "q.b.c", "TERM", std::nullopt, 5},
         }) {
      auto stmt = db_.prepare(
          "INSERT INTO syntax_symbols VALUES (?, ?, ?, ?, ?, ?, 1, 99, 2, 3, 4, 5, ?, ?, 6, 7, 8, 9)");
      stmt.bind_all(d.id, d.file, d.name, d.qualified, d.kind, d.parent, d.selection_start,
                    d.selection_start + 1);
      stmt.run();
    }
  }

  std::vector<std::string> ids(const std::vector<trevik::syntax::SyntaxSymbol>& symbols) {
    std::vector<std::string> out;
    for (const auto& s : symbols) out.push_back(s.symbol);
    return out;
  }

  Database db_ = Database::open(":memory:");
};

TEST_F(SyntaxReads, RowsMapToDeclarationsFieldByField) {
  const auto symbol = orvello::get_syntax_symbol(db_, "syntax:3");
  ASSERT_TRUE(symbol.has_value());
  const trevik::syntax::SyntaxSymbol expected{
      .symbol = "syntax:3",
      .file_path = "a.py",
      .name = "c",
      .qualified_name = "a.b.c",
      .kind = DescriptorKind::METHOD,
      .parent_symbol = "syntax:9",
      .declaration = {1, 99, 2, 3, 4, 5},
      .selection = {40, 41, 6, 7, 8, 9},
  };
  EXPECT_EQ(*symbol, expected);
  const auto type_parameter = orvello::get_syntax_symbol(db_, "syntax:5");
  ASSERT_TRUE(type_parameter.has_value());
  EXPECT_EQ(type_parameter->kind, DescriptorKind::TYPE_PARAMETER);
  EXPECT_EQ(type_parameter->parent_symbol, std::nullopt);
  EXPECT_EQ(orvello::get_syntax_symbol(db_, "syntax:none"), std::nullopt);

  db_.exec("UPDATE syntax_symbols SET kind = 'CLASS' WHERE symbol = 'syntax:1'");
  EXPECT_THROW(orvello::get_syntax_symbol(db_, "syntax:1"), trevik::common::ValueError);
  EXPECT_THROW(orvello::file_symbols(db_, "a.py"), trevik::common::ValueError);
}

TEST_F(SyntaxReads, FileSymbolsComeBySelectionStart) {
  const auto symbols = ids(orvello::file_symbols(db_, "a.py"));
  ASSERT_EQ(symbols.size(), 5u);
  // syntax:1 and syntax:2 share a start byte: both come, in either order.
  EXPECT_EQ(std::set<std::string>(symbols.begin(), symbols.begin() + 2),
            (std::set<std::string>{"syntax:1", "syntax:2"}));
  EXPECT_EQ(std::vector<std::string>(symbols.begin() + 2, symbols.end()),
            (std::vector<std::string>{"syntax:3", "syntax:4", "syntax:5"}));
  EXPECT_TRUE(orvello::file_symbols(db_, "empty.py").empty());
  EXPECT_TRUE(orvello::file_symbols(db_, "never.py").empty());
}

TEST_F(SyntaxReads, FindMatchesDottedSuffixesInMatchOrder) {
  struct Case {
    std::string query;
    bool uncovered_only;
    std::vector<std::string> expected;
  };
  // With uncovered_only the join decides the row order, which is the database's.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const Case cases[] = {
      {"b.c", false, {"syntax:3", "syntax:1", "syntax:6"}},  // not xb.c
      {"b.c", true, {"syntax:3", "syntax:1"}},               // b.py has SCIP definitions
      {"C", false, {}},
      {"Outer.Inner", true, {"syntax:4"}},
      {"x.y", true, {"syntax:5"}},  // found by the full scan only
      {"nothing", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.uncovered_only ? " uncovered" : " all"));
    const auto found = ids(orvello::find_syntax_symbols(db_, c.query, {.uncovered_only = c.uncovered_only}));
    if (c.uncovered_only) {
      EXPECT_EQ(sorted(found), sorted(c.expected));
    } else {
      EXPECT_EQ(found, c.expected);
    }
  }
  // The default looks at uncovered files only.
  EXPECT_EQ(ids(orvello::find_syntax_symbols(db_, "q.b.c")), std::vector<std::string>{});

  // A declaration named y under the bucket "y" hides the full-scan match.
  db_.exec(
      "INSERT INTO syntax_symbols VALUES ('syntax:7', 'a.py', 'y', 'k.x.y', 'TERM', NULL, "
      "0, 1, 0, 0, 0, 1, 80, 81, 0, 0, 0, 1)");
  EXPECT_EQ(ids(orvello::find_syntax_symbols(db_, "x.y")), std::vector<std::string>{"syntax:7"});
}

TEST_F(SyntaxReads, UncoveredNameMapKeepsTableOrder) {
  // c.py comes after a.py in syntax_files, but one of its declarations is
  // stored before the last one of a.py.
  db_.exec(
      "INSERT INTO syntax_files (file_path, in_scope, state, scip_definition) VALUES ('c.py', 1, 'parsed', "
      "0)");
  db_.exec(
      "INSERT INTO syntax_symbols VALUES ('syntax:8', 'c.py', 'w', 'm.w', 'TERM', NULL, "
      "0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1), ('syntax:10', 'a.py', 'k', 'n.k', 'TERM', NULL, "
      "0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1)");
  const auto map = detail::syntax_name_map(db_, {.uncovered_only = true});
  std::vector<std::string> keys;
  for (const auto& [key, candidates] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "Inner", "x.y", "w", "k"}));
  std::vector<std::string> bucket;
  for (const auto& candidate : *map.find("c")) bucket.push_back(candidate.symbol);
  EXPECT_EQ(bucket, (std::vector<std::string>{"syntax:3", "syntax:1", "syntax:2"}));
  EXPECT_EQ(map.find("c")->front().dotted_path, "a.b.c");
  EXPECT_EQ(map.find("c")->front().kind, DescriptorKind::METHOD);
}

TEST_F(SyntaxReads, CoverageOfOneFile) {
  using Pair = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(orvello::file_coverage(db_, "a.py"), (Pair{"parsed", std::nullopt}));
  EXPECT_EQ(orvello::file_coverage(db_, "b.py"),
            (Pair{"partial", "grammar produced error or missing nodes"}));
  EXPECT_EQ(orvello::file_coverage(db_, "never.py"), (Pair{"unknown", std::nullopt}));

  EXPECT_EQ(orvello::file_provider_coverage(db_, "a.py"),
            (orvello::FileProviderCoverage{"parsed", std::nullopt, true, false}));
  EXPECT_EQ(
      orvello::file_provider_coverage(db_, "b.py"),
      (orvello::FileProviderCoverage{"partial", "grammar produced error or missing nodes", true, true}));
  EXPECT_EQ(orvello::file_provider_coverage(db_, "never.py"), std::nullopt);
}

TEST(PlainQualifiedName, SeparatorsAreDotsAndQualifiersLoseTheirTypeArguments) {
  const std::pair<std::string, std::string> cases[] = {
      {"Vec<T, A>.push", "Vec.push"},
      {"Vec<T, A>::push", "Vec.push"},
      {"Net::HTTP.start", "Net.HTTP.start"},
      {"Net::HTTP#start", "Net.HTTP.start"},
      {"Vec<T>#push", "Vec.push"},
      // A private name keeps its "#".
      {"A.#p", "A.#p"},
      {"NodeRef<marker::Mut<'a>, K, V, marker::Leaf>.push", "NodeRef.push"},
      {"a.Outer<T>.Inner<U>.f", "a.Outer.Inner.f"},
      // PHP calls a method with "->"; an arrow that follows no name is no
      // separator, and its ">" closes nothing.
      {"SSH2->login", "SSH2.login"},
      {"\\Net\\SSH2->login", "\\Net\\SSH2.login"},
      {"box.operator->", "box.operator->"},
      // A nested class as the JVM names it; an anonymous one's number and a
      // "$" that begins a name are no separator.
      {"ThreadPoolExecutor$Worker.run", "ThreadPoolExecutor.Worker.run"},
      {"a.Outer$Inner$Deep", "a.Outer.Inner.Deep"},
      {"Outer$1.run", "Outer$1.run"},
      {"$http.get", "$http.get"},
      {"Wrap<Box<dyn Fn(u8) -> u8>>.call", "Wrap.call"},
      {"Wrap<Box<dyn Fn(u8)->u8>>.call", "Wrap.call"},
      // A list not followed by "." is part of a name, and so is a "<" after
      // no name character or one that nothing closes.
      {"Vec<T, A>", "Vec<T, A>"},
      {"box.operator<", "box.operator<"},
      {"box.operator<=>", "box.operator<=>"},
      {"&'a Vec<T>.iter", "&'a Vec.iter"},
      {"[T; N].<x>.f", "[T; N].<x>.f"},
      {"cmp.a<b.c", "cmp.a<b.c"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(orvello::plain_qualified_name(name), expected) << name;
}

}  // namespace

// A name with more matches than one statement may bind still resolves, in
// match order.
TEST(SyntaxReadsAtScale, CommonNameMatchesMoreDeclarationsThanOneStatementBinds) {
  Database db = Database::open(":memory:");
  db.exec(orvello::SYNTAX_SCHEMA);
  db.exec(
      "INSERT INTO syntax_files (file_path, in_scope, state, reason, scip_outline, scip_definition) VALUES "
      "('big.py', 1, 'parsed', NULL, 0, 0)");
  // The connection accepts at most 100 bound values per statement.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 100);
  constexpr int kCount = 2500;
  std::vector<std::string> expected;
  {
    trevik::common::Transaction tx(db);
    auto stmt = db.prepare(
        "INSERT INTO syntax_symbols VALUES (?, 'big.py', 'run', ?, 'METHOD', NULL, "
        "1, 2, 0, 0, 0, 1, ?, ?, 0, 0, 0, 1)");
    for (int i = 0; i < kCount; ++i) {
      // Identifiers in descending text order, so row order differs from key order.
      expected.push_back("syntax:" + std::to_string(1000000 - i));
      stmt.bind_all(expected.back(), "m" + std::to_string(i) + ".run", i, i + 1);
      stmt.run();
      stmt.reset();
    }
    tx.commit();
  }
  std::vector<std::string> found;
  for (const auto& s : orvello::find_syntax_symbols(db, "run")) found.push_back(s.symbol);
  EXPECT_EQ(found, expected);
}
