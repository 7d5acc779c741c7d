// A grammar provider for tests: versions from a map, a runtime that can fail
// to load, and factories that can be replaced. Unreplaced factories load the
// real compiled grammars.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syntax/syntax.hpp"

namespace trevik::syntax {

struct FakeProvider : GrammarProvider {
  std::map<std::string, std::string> versions;  // installed packages
  bool runtime_loads = true;
  // "module.factory" -> replacement behaviour
  std::map<std::string, std::function<const TSLanguage*()>> factories;
  mutable int version_lookups = 0;
  mutable int factory_calls = 0;

  // Every package of the real installation, at its real version.
  static FakeProvider installed() {
    FakeProvider p;
    p.versions["tree-sitter"] = installed_grammars().package_version("tree-sitter");
    for (const auto& row : FACTORIES) {
      const std::string d(row.selection.distribution);
      p.versions[d] = installed_grammars().package_version(d);
    }
    return p;
  }

  std::string package_version(std::string_view package) const override {
    ++version_lookups;
    const auto it = versions.find(std::string(package));
    if (it == versions.end()) {
      throw PackageNotFoundError("No package metadata was found for " + std::string(package));
    }
    return it->second;
  }
  void load_runtime() const override {
    if (!runtime_loads) throw ModuleLoadError("No module named 'tree_sitter'");
  }
  const TSLanguage* call_factory(std::string_view module_name,
                                 std::string_view factory_name) const override {
    ++factory_calls;
    const auto it = factories.find(std::string(module_name) + "." + std::string(factory_name));
    if (it != factories.end()) return it->second();
    return installed_grammars().call_factory(module_name, factory_name);
  }
};

// Whether the error's cause is (or derives from) E.
template <class E>
bool cause_is(const common::Error& error) {
  if (!error.cause()) return false;
  try {
    std::rethrow_exception(error.cause());
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// One extracted declaration as rule tables state it.
struct Row {
  std::string qualified_name;
  std::string kind;    // "TYPE", "METHOD", "NAMESPACE", "TERM"
  std::string parent;  // qualified name of the parent declaration, "" for none
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{\"" << r.qualified_name << "\", \"" << r.kind << "\", \"" << r.parent << "\"}";
}

inline std::vector<Row> rows_of(const std::vector<SyntaxSymbol>& symbols) {
  std::map<std::string, std::string> names;
  std::vector<Row> rows;
  for (const auto& s : symbols) {
    names[s.symbol] = s.qualified_name;
    rows.push_back({s.qualified_name, std::string(symbols::to_string(s.kind)),
                    s.parent_symbol ? names.at(*s.parent_symbol) : ""});
  }
  return rows;
}

// A snippet of a language and the rows its extraction yields, in order.
struct RuleCase {
  std::string language;
  std::string source;
  std::vector<Row> rows;
};

inline void check_rule_cases(const std::vector<RuleCase>& cases) {
  ParserPool pool;
  for (const auto& c : cases) {
    const ParsedSyntax parsed = extract_file("f", c.source, c.language, pool);
    EXPECT_EQ(rows_of(parsed.symbols), c.rows) << c.language << ":\n" << c.source;
  }
}

}  // namespace trevik::syntax
