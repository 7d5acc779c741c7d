// Helpers for the declaration-rule tests: extract a snippet through a real
// parser pool, flatten the result into comparable rows, and check the
// invariants every extraction must keep.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/syntax.hpp"

namespace trevik::syntax::testing {

// One declaration as a test states it: kind, qualified name, the qualified
// name of its parent ("" for none) and where its name starts (row, column).
struct DeclRow {
  std::string kind;
  std::string qualified_name;
  std::string parent;
  long long line = 0;
  long long column = 0;
  bool operator==(const DeclRow&) const = default;
};
std::ostream& operator<<(std::ostream& out, const DeclRow& row);

// A snippet and the declarations it must yield, in emission order, and the
// state its parse must have ("partial" for a snippet the grammar cannot
// parse whole, such as an unknown macro among declarations).
struct DeclCase {
  std::string label;
  std::string source;
  std::vector<DeclRow> expected;
  std::string_view state = STATE_PARSED;
};
std::ostream& operator<<(std::ostream& out, const DeclCase& c);

// Extracts `source` as a file of `language` with a fresh parser pool.
ParsedSyntax extract_source(std::string_view language, std::string_view source,
                            std::string_view file_path = "src/sample");

// Extracts the case's snippet as `file_path`: it must parse to the case's
// state, yield exactly the expected rows and keep the invariants.
void expect_case(std::string_view language, const DeclCase& c, std::string_view file_path = "src/sample");

// The symbols as rows (parents looked up by id among earlier symbols).
std::vector<DeclRow> rows_of(const std::vector<SyntaxSymbol>& symbols);
std::vector<DeclRow> rows_of(const ParsedSyntax& parsed);

// Adds a test failure for every broken invariant: ids unique and well formed,
// parents emitted earlier, name equal to the selection's bytes, selection
// inside the declaration, qualified name ending in the name.
void expect_invariants(const ParsedSyntax& parsed, std::string_view source);

// Contents of a file; a test failure (and no bytes) when it cannot be read.
std::string read_source_file(const std::string& path);

// Contents of a file under tests/syntax/rule_samples.
std::string read_rule_sample(std::string_view name);

// Number of declarations of each kind ("TYPE" -> 12, ...).
std::map<std::string, int> kind_counts(const std::vector<DeclRow>& rows);

// Extracts the sample file `name` whole: it must parse cleanly, keep the
// invariants, hold every landmark row and have exactly `counts` per kind.
void expect_sample(std::string_view language, std::string_view name, const std::vector<DeclRow>& landmarks,
                   const std::map<std::string, int>& counts);

// Extracts every prefix of `source` cut at `cuts` evenly spaced points: each
// must extract without raising, keep the invariants, and report "partial"
// whenever its tree holds an error. Returns how many prefixes were partial.
int extract_truncations(std::string_view language, std::string_view source, int cuts);

}  // namespace trevik::syntax::testing
