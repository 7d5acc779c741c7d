/*
 * Answers grammar questions from two tables: FACTORIES says which package, module and factory
 * serve a language, and the compiled-in catalog supplies the version and entry point. The provider
 * joins them by language name. Grammar identities are built on top, hashing the selection together
 * with the versions a provider reports, so a substituted provider can change them.
 */
#include "syntax/grammars.hpp"

#include <algorithm>
#include <vector>

#include "common/digest.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "syntax/catalog.hpp"

namespace trevik::syntax {

namespace {

// Returns a pointer into the catalog's own rows, or null when the language has none; callers must
// test it.
const detail::CatalogEntry* catalog_entry(std::string_view language) {
  for (const auto& entry : detail::grammar_catalog()) {
    if (entry.language == language) return &entry;
  }
  return nullptr;
}

class InstalledGrammars final : public GrammarProvider {
 public:
  std::string package_version(std::string_view package) const override {
    if (package == RUNTIME_PACKAGE) return std::string(detail::runtime_version());
    for (const auto& row : FACTORIES) {
      // Distributions can repeat: tree-sitter-typescript serves both typescript and tsx, and the
      // first row with a catalog entry gives the version.
      if (row.selection.distribution != package) continue;
      if (const auto* entry = catalog_entry(row.language)) return std::string(entry->version);
    }
    throw PackageNotFoundError("No package metadata was found for " + std::string(package));
  }

  void load_runtime() const override {}  // linked into this library

  const TSLanguage* call_factory(std::string_view module_name, std::string_view factory_name) const override {
    // Tells an unknown module from a known one lacking the factory. For tree_sitter_typescript and
    // language_tsx, the typescript row sets this flag but fails on the factory name, and the tsx
    // row then matches.
    bool module_found = false;
    for (const auto& row : FACTORIES) {
      if (row.selection.module_name != module_name) continue;
      module_found = true;
      if (row.selection.factory_name != factory_name) continue;
      if (const auto* entry = catalog_entry(row.language)) return entry->entry();
    }
    if (!module_found) {
      throw ModuleLoadError("No module named " + common::repr(module_name));
    }
    throw FactoryNotFoundError("module " + common::repr(module_name) + " has no attribute " +
                               common::repr(factory_name));
  }
};

}  // namespace

const GrammarProvider& installed_grammars() {
  static const InstalledGrammars provider;
  return provider;
}

std::optional<std::string> language_for_path(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: in "src.d/Makefile" the dot is at 3
  // and the slash at 5, so there is no extension.
  if (slash != std::string_view::npos && dot <= slash) return std::nullopt;
  // Only the last dot counts, so "a.test.ts" gives ".ts"; a file named just ".py" counts as
  // python.
  const auto extension = path.substr(dot);
  for (const auto& [ext, language] : LANGUAGE_EXTENSIONS) {
    if (ext == extension) return std::string(language);
  }
  return std::nullopt;
}

namespace detail {

GrammarSelection selection(std::string_view language) {
  for (const auto& row : FACTORIES) {
    if (row.language == language) return row.selection;
  }
  std::vector<std::string> names;
  for (const auto& row : FACTORIES) names.emplace_back(row.language);
  // Sorted so that the message does not depend on table order.
  std::sort(names.begin(), names.end());
  throw common::ValueError("no grammar selection for language " + common::repr(language) +
                           "; expected one of: " + common::join(names, ", "));
}

}  // namespace detail

std::string grammar_identity(std::string_view language) {
  return grammar_identity(language, installed_grammars());
}

std::string grammar_identity(std::string_view language, const GrammarProvider& provider) {
  // Stays outside the try, so an unknown language surfaces as ValueError.
  const GrammarSelection sel = detail::selection(language);
  std::string runtime_version;
  std::string distribution_version;
  try {
    runtime_version = provider.package_version(RUNTIME_PACKAGE);
    distribution_version = provider.package_version(sel.distribution);
  } catch (const PackageNotFoundError&) {
    throw SyntaxDependencyError("grammar distribution " + common::repr(sel.distribution) + " (language " +
                                    common::repr(language) + ") is not installed",
                                std::current_exception());
  }
  // Keys in ascending code-point order; Python-style separators, ASCII only.
  const common::JsonObject payload = {
      {"distribution", std::string(sel.distribution)},
      {"distribution_version", distribution_version},
      {"extractor_version", SYNTAX_EXTRACTOR_VERSION},
      {"parser_selection", std::string(sel.module_name) + "." + std::string(sel.factory_name)},
      {"runtime_version", runtime_version},
  };
  // The digest covers the exact JSON text, so changing a key, the order or the style changes every
  // identity. The parser_selection value keeps typescript and tsx apart, as they share a
  // distribution and differ only in the factory name.
  return common::sha256_hex(common::write_json(payload, common::JsonStyle::Python));
}

}  // namespace trevik::syntax
