// Checks of the declaration rules over whole files: the samples under
// rule_samples and real sources installed on the machine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {

// A real file, a declaration it must yield (by qualified name) and the least
// number of METHOD rows it must yield.
struct RealSource {
  std::string path;
  std::string landmark;
  std::size_t min_methods = 0;
};

// Extracts a real file, which must not fail and must keep every invariant.
inline ParsedSyntax expect_real_source(std::string_view language, const std::string& path) {
  const std::string source = read_source_file(path);
  ParsedSyntax parsed = extract_source(language, source, path);
  EXPECT_NE(parsed.state, STATE_FAILED);
  expect_invariants(parsed, source);
  return parsed;
}

inline bool has_row(const ParsedSyntax& parsed, DescriptorKind kind, std::string_view qualified_name) {
  return std::any_of(parsed.symbols.begin(), parsed.symbols.end(), [&](const SyntaxSymbol& s) {
    return s.kind == kind && s.qualified_name == qualified_name;
  });
}

inline std::size_t count_kind(const ParsedSyntax& parsed, DescriptorKind kind) {
  return static_cast<std::size_t>(std::count_if(parsed.symbols.begin(), parsed.symbols.end(),
                                                [&](const SyntaxSymbol& s) { return s.kind == kind; }));
}

// Extracts a sample of rule_samples in `state`, keeping every invariant, and
// checks that it yields each landmark row and `count` rows in all.
inline void expect_sample(std::string_view language, std::string_view name, std::string_view state,
                          const std::vector<DeclRow>& landmarks, std::size_t count) {
  const std::string source = read_rule_sample(name);
  const ParsedSyntax parsed = extract_source(language, source, name);
  EXPECT_EQ(parsed.state, state);
  expect_invariants(parsed, source);
  const std::vector<DeclRow> rows = rows_of(parsed);
  for (const DeclRow& landmark : landmarks) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), landmark), rows.end()) << landmark;
  }
  EXPECT_EQ(rows.size(), count);
}

}  // namespace trevik::syntax::testing
