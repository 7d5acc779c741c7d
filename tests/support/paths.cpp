/*
 * Builds paths from directories given as macros, without checking that they exist.
 */
#include "support/paths.hpp"

namespace trevik::test_support {

std::filesystem::path bin_dir() { return TREVIK_TEST_BIN_DIR; }

std::filesystem::path test_program(std::string_view name) {
  return std::filesystem::path(TREVIK_TEST_PROGRAM_DIR) / name;
}

}  // namespace trevik::test_support
