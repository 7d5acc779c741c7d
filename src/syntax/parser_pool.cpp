#include "syntax/parser_pool.hpp"

#include <limits>

#include "common/text.hpp"

namespace trevik::syntax {

namespace {

// Wraps a factory's result as a usable language, as the runtime's language
// type does: null is not a grammar, and the ABI version must be one the
// runtime reads.
const TSLanguage* checked_language(const TSLanguage* language) {
  if (language == nullptr) throw GrammarTypeError("the factory returned no grammar");
  const std::uint32_t abi = ts_language_abi_version(language);
  if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
    throw common::ValueError("Incompatible Language version " + std::to_string(abi) +
                             ". Must be between " +
                             std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) +
                             " and " + std::to_string(TREE_SITTER_LANGUAGE_VERSION));
  }
  return language;
}

}  // namespace

namespace detail {

ParserHandle build_parser(std::string_view language, const GrammarProvider& provider) {
  const GrammarSelection sel = selection(language);
  try {
    provider.load_runtime();
  } catch (const ModuleLoadError&) {
    throw SyntaxDependencyError("tree-sitter runtime is not installed (required for language " +
                                    common::repr(language) + ")",
                                std::current_exception());
  }
  std::string distribution_version;
  try {
    distribution_version = provider.package_version(sel.distribution);
  } catch (const PackageNotFoundError&) {
    throw SyntaxDependencyError("grammar distribution " + common::repr(sel.distribution) +
                                    " (language " + common::repr(language) + ") is not installed",
                                std::current_exception());
  }
  auto failed = [&](const std::exception& error) {
    return SyntaxDependencyError(
        "grammar " + std::string(sel.distribution) + "==" + distribution_version +
            " for language " + common::repr(language) + " failed to load via " +
            std::string(sel.module_name) + "." + std::string(sel.factory_name) + "(): " +
            error.what(),
        std::current_exception());
  };
  try {
    const TSLanguage* grammar =
        checked_language(provider.call_factory(sel.module_name, sel.factory_name));
    ParserHandle parser(ts_parser_new());
    if (!parser) throw ModuleLoadError("could not create a parser");
    if (!ts_parser_set_language(parser.get(), grammar)) {
      throw common::ValueError("the runtime rejected the grammar's ABI version " +
                               std::to_string(ts_language_abi_version(grammar)));
    }
    return parser;
  } catch (const ModuleLoadError& error) {
    throw failed(error);
  } catch (const GrammarTypeError& error) {
    throw failed(error);
  } catch (const common::ValueError& error) {
    throw failed(error);
  }
}

}  // namespace detail

ParserPool::ParserPool(const GrammarProvider& provider) : provider_(&provider) {}

bool ParserPool::has_parser(std::string_view language) const {
  return parsers_.find(language) != parsers_.end();
}

Tree ParserPool::parse(std::string_view language, std::string_view source) {
  auto it = parsers_.find(language);
  if (it == parsers_.end()) {
    ParserHandle parser = detail::build_parser(language, *provider_);
    it = parsers_.emplace(std::string(language), std::move(parser)).first;
  }
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw common::ValueError("source of " + std::to_string(source.size()) +
                             " bytes is too large to parse");
  }
  TSTree* tree = ts_parser_parse_string(it->second.get(), nullptr, source.data(),
                                        static_cast<std::uint32_t>(source.size()));
  if (tree == nullptr) throw common::Error("tree-sitter returned no tree");
  return Tree(tree);
}

}  // namespace trevik::syntax
