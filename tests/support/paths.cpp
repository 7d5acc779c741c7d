#include "support/paths.hpp"

namespace trevik::test_support {

std::filesystem::path bin_dir() { return TREVIK_TEST_BIN_DIR; }

}  // namespace trevik::test_support
