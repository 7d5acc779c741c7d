// The pipeline's error family and its fixed tables.
#include <gtest/gtest.h>

#include <type_traits>

#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {
namespace {

TEST(PipelineErrors, IndexingErrorHandlerReceivesMissingBinaryError) {
  try {
    throw MissingBinaryError("zoekt-git-index failed: zoekt-git-index not found on PATH — run setup.sh");
  } catch (const IndexingError& e) {
    EXPECT_EQ(e.type_name(), "MissingBinaryError");
  }
  static_assert(!std::is_base_of_v<IndexingError, NotAGitRepositoryError>);
  static_assert(!std::is_base_of_v<IndexingError, UnsupportedLanguageError>);
}

TEST(PipelineTables, IndexerByLanguageIsDerivedFromTheExtensionTable) {
  std::vector<std::string> keys;
  for (const auto& [language, argv] : detail::INDEXER_BY_LANGUAGE) keys.push_back(language);
  EXPECT_EQ(keys, (std::vector<std::string>{"java", "python", "swift", "typescript"}));
  EXPECT_EQ(detail::INDEXER_BY_LANGUAGE.at("java"), (std::vector<std::string>{"scip-java", "index"}));
  EXPECT_EQ(detail::INDEXER_BY_LANGUAGE.at("swift"), (std::vector<std::string>{"scip-swift"}));
  std::vector<std::string> extensions;
  for (const auto& [extension, indexer] : detail::LANGUAGE_INDEXERS) extensions.push_back(extension);
  EXPECT_EQ(extensions, detail::EXT_PRIORITY);
  EXPECT_TRUE(detail::IGNORED_DIRS.count("node_modules"));
}

}  // namespace
}  // namespace trevik::tamberlo
