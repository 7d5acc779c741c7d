// The grammars compiled into this library, generated at configure time from
// the installed npm packages (see CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

#include <tree_sitter/api.h>

namespace trevik::syntax::detail {

struct CatalogEntry {
  std::string_view language;  // a language name of FACTORIES
  std::string_view version;   // declared version of the npm package the sources came from
  const TSLanguage* (*entry)(void);
};

// One row per language, in the language table's order.
std::span<const CatalogEntry> grammar_catalog();
// Declared version of the tree-sitter runtime package.
std::string_view runtime_version();

}  // namespace trevik::syntax::detail
