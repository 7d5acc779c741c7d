#include "support/paths.hpp"

namespace trevik::test_support {

std::filesystem::path bin_dir() { return TREVIK_TEST_BIN_DIR; }
std::filesystem::path build_dir() { return TREVIK_TEST_BUILD_DIR; }

}  // namespace trevik::test_support
