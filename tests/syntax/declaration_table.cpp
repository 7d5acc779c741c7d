/*
 * Runs extractions for the syntax tests and compares their results with hand-written tables.
 * expect_case and expect_sample both go through extract_source, flatten the symbols with rows_of
 * and pass the raw result to expect_invariants. Rows leave out ids and byte ranges, so the
 * invariant check covers what a table cannot show. extract_truncations calls extract_file itself,
 * so that one parser pool serves its whole run of prefixes.
 */
#include "declaration_table.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace trevik::syntax::testing {

std::ostream& operator<<(std::ostream& out, const DeclRow& row) {
  // With no parent a dash is printed, as in "{TYPE A parent=- at 0:6}", so the field never looks
  // blank in a failure message.
  return out << "{" << row.kind << " " << row.qualified_name
             << " parent=" << (row.parent.empty() ? "-" : row.parent) << " at " << row.line << ":"
             << row.column << "}";
}

std::ostream& operator<<(std::ostream& out, const DeclCase& c) { return out << c.label; }

ParsedSyntax extract_source(std::string_view language, std::string_view source, std::string_view file_path) {
  ParserPool pool;
  return extract_file(file_path, source, language, pool);
}

void expect_case(std::string_view language, const DeclCase& c, std::string_view file_path) {
  const ParsedSyntax parsed = extract_source(language, c.source, file_path);
  EXPECT_EQ(parsed.state, c.state);
  EXPECT_EQ(rows_of(parsed), c.expected);
  expect_invariants(parsed, c.source);
}

std::vector<DeclRow> rows_of(const ParsedSyntax& parsed) { return rows_of(parsed.symbols); }

std::vector<DeclRow> rows_of(const std::vector<SyntaxSymbol>& symbols) {
  std::map<std::string, std::string> qualified_by_id;
  std::vector<DeclRow> rows;
  for (const SyntaxSymbol& s : symbols) {
    std::string parent;
    if (s.parent_symbol) {
      const auto it = qualified_by_id.find(*s.parent_symbol);
      // Only symbols already passed are in the map. A child listed before its parent gets this
      // marker and fails the comparison, instead of passing for a top-level row.
      parent = it == qualified_by_id.end() ? "<unknown parent>" : it->second;
    }
    rows.push_back(DeclRow{std::string(symbols::to_string(s.kind)), s.qualified_name, parent,
                           s.selection.start_line, s.selection.start_character});
    // Added after the lookup above, so a symbol that names itself as parent also shows up as
    // unknown.
    qualified_by_id.emplace(s.symbol, s.qualified_name);
  }
  return rows;
}

void expect_invariants(const ParsedSyntax& parsed, std::string_view source) {
  std::set<std::string> seen;
  for (const SyntaxSymbol& s : parsed.symbols) {
    SCOPED_TRACE(s.qualified_name);
    // An id is the 7 characters of "syntax:" and 64 more, 71 in all.
    EXPECT_EQ(s.symbol.size(), 7u + 64u);
    EXPECT_EQ(s.symbol.rfind("syntax:", 0), 0u);
    EXPECT_TRUE(seen.insert(s.symbol).second) << "duplicate id " << s.symbol;
    if (s.parent_symbol) {
      // The symbol's own id is already in the set by now, so being its own parent has to be ruled
      // out separately.
      EXPECT_TRUE(seen.count(*s.parent_symbol) == 1 && *s.parent_symbol != s.symbol)
          << "parent not emitted earlier";
    }
    // An ASSERT, because it leaves the function before substr is given offsets from a selection
    // that runs past the source. The remaining symbols then go unchecked.
    ASSERT_LE(s.selection.end_byte, static_cast<long long>(source.size()));
    EXPECT_EQ(source.substr(s.selection.start_byte, s.selection.end_byte - s.selection.start_byte), s.name);
    EXPECT_FALSE(s.name.empty());
    EXPECT_LE(s.declaration.start_byte, s.selection.start_byte);
    EXPECT_GE(s.declaration.end_byte, s.selection.end_byte);
    // The size test comes first because the unsigned subtraction would wrap for a qualified name
    // shorter than the name. For "A.f" and "f" the comparison starts at 2 and covers one
    // character.
    EXPECT_TRUE(s.qualified_name.size() >= s.name.size() &&
                s.qualified_name.compare(s.qualified_name.size() - s.name.size(), s.name.size(), s.name) ==
                    0);
    // Computing the id again ties it to the path, file hash, selection and kind, so a change in
    // how ids are made must go through syntax_id.
    EXPECT_EQ(s.symbol, syntax_id(s.file_path, parsed.file_hash, s.selection, s.kind));
  }
}

std::string read_source_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream data;
  // An empty file sets the fail bit on the output stream here, but str() still gives an empty
  // string and no failure is reported.
  data << in.rdbuf();
  return data.str();
}

std::string read_rule_sample(std::string_view name) {
  return read_source_file(std::string(TREVIK_RULE_SAMPLES) + "/" + std::string(name));
}

std::map<std::string, int> kind_counts(const std::vector<DeclRow>& rows) {
  std::map<std::string, int> counts;
  for (const DeclRow& row : rows) ++counts[row.kind];
  return counts;
}

void expect_sample(std::string_view language, std::string_view name, const std::vector<DeclRow>& landmarks,
                   const std::map<std::string, int>& counts) {
  const std::string source = read_rule_sample(name);
  const ParsedSyntax parsed = extract_source(language, source, "src/" + std::string(name));
  EXPECT_EQ(parsed.state, STATE_PARSED);
  expect_invariants(parsed, source);
  const std::vector<DeclRow> rows = rows_of(parsed);
  for (const DeclRow& landmark : landmarks) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), landmark), rows.end()) << "missing " << landmark;
  }
  // The maps must be equal, so an unlisted kind fails, and so does a kind listed with 0, since
  // kind_counts has entries only for kinds it met.
  EXPECT_EQ(kind_counts(rows), counts);
}

int extract_truncations(std::string_view language, std::string_view source, int cuts) {
  ParserPool pool;
  int partial = 0;
  for (int i = 1; i <= cuts; ++i) {
    // Dividing by cuts + 1 leaves out the whole source: 100 bytes and 3 cuts give 25, 50 and 75. A
    // source shorter than cuts + 1 bytes also yields empty prefixes.
    std::size_t cut = source.size() * i / (cuts + 1);
    // Samples are ASCII, but never cut through a multi-byte character.
    while (cut > 0 && (static_cast<unsigned char>(source[cut]) & 0xC0) == 0x80) --cut;
    const std::string_view prefix = source.substr(0, cut);
    SCOPED_TRACE("prefix of " + std::to_string(cut) + " bytes");
    const ParsedSyntax parsed = extract_file("src/truncated", prefix, language, pool);
    EXPECT_NE(parsed.state, STATE_FAILED);
    EXPECT_TRUE(parsed.tree.has_value());
    const bool has_error = parsed.tree && parsed.tree->root_node().has_error();
    EXPECT_EQ(parsed.state, has_error ? STATE_PARTIAL : STATE_PARSED);
    if (has_error) {
      ++partial;
      EXPECT_EQ(parsed.reason, std::optional<std::string>(std::string(PARTIAL_REASON)));
    }
    // Checked against the prefix, so a selection reaching past the cut is a failure.
    expect_invariants(parsed, prefix);
  }
  return partial;
}

}  // namespace trevik::syntax::testing
