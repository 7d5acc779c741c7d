// The grammars compiled into this library, generated at configure time from
// the installed npm packages (see CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

#include <tree_sitter/api.h>

namespace trevik::syntax::detail {

struct CatalogEntry {
  std::string_view language;     // a language name of FACTORIES
  std::string_view package;      // npm package the sources came from
  std::string_view version;      // that package's declared version
  std::string_view entry_point;  // name of the C entry point
  const TSLanguage* (*entry)(void);
};

// One row per language, in the language table's order.
std::span<const CatalogEntry> grammar_catalog();
// Declared version of the tree-sitter runtime package.
std::string_view runtime_version();

}  // namespace trevik::syntax::detail
