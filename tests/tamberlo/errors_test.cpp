// The pipeline's error family.
#include <gtest/gtest.h>

#include <type_traits>

#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {
namespace {

TEST(PipelineErrors, IndexingErrorHandlerReceivesMissingBinaryError) {
  try {
    throw MissingBinaryError("zoekt-git-index failed: zoekt-git-index not found on PATH — run setup.sh");
  } catch (const IndexingError& e) {
    // Asked through the base reference, so the thrown type's name must survive being caught as
    // IndexingError.
    EXPECT_EQ(e.type_name(), "MissingBinaryError");
  }
  // A handler for IndexingError alone lets these two pass; changing that stops the build.
  static_assert(!std::is_base_of_v<IndexingError, NotAGitRepositoryError>);
  static_assert(!std::is_base_of_v<IndexingError, UnsupportedLanguageError>);
}

}  // namespace
}  // namespace trevik::tamberlo
