/*
 * Defines the shared indexer tables, deriving the per-language table from the per-extension one so
 * that the two agree on every argument vector.
 */
#include "tamberlo/errors.hpp"

#include "interfaces/configuration.hpp"

namespace trevik::tamberlo::detail {

const std::vector<std::pair<std::string, LanguageIndexer>> LANGUAGE_INDEXERS = {
    {".ts", {"typescript", {"scip-typescript", "index"}}},
    {".tsx", {"typescript", {"scip-typescript", "index"}}},
    {".py", {"python", {"scip-python", "index"}}},
    {".java", {"java", {"scip-java", "index"}}},
    {".kt", {"java", {"scip-java", "index"}}},
    {".swift", {"swift", {"scip-swift"}}},
};

// Kept by hand beside LANGUAGE_INDEXERS, so a new extension has to be added to both.
const std::vector<std::string> EXT_PRIORITY = {".ts", ".tsx", ".py", ".java", ".kt", ".swift"};

namespace {
std::map<std::string, std::vector<std::string>, std::less<>> indexer_by_language() {
  std::map<std::string, std::vector<std::string>, std::less<>> table;
  // Extensions of one language overwrite the same key, so they must carry equal argument vectors;
  // the six rows give four keys.
  for (const auto& [extension, indexer] : LANGUAGE_INDEXERS) table[indexer.language] = indexer.argv;
  return table;
}
}  // namespace

// Must stay below LANGUAGE_INDEXERS: objects in one source file are initialized in order, and this
// one reads that table.
const std::map<std::string, std::vector<std::string>, std::less<>> INDEXER_BY_LANGUAGE =
    indexer_by_language();

const std::set<std::string, std::less<>>& IGNORED_DIRS = configuration::IGNORED_DIRS;

}  // namespace trevik::tamberlo::detail
