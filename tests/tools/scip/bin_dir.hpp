// The directory of the installed programs: $TREVIK_BIN_DIR when the test
// runner sets it, else the build's bin directory.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace trevik::scip_convert {

inline std::filesystem::path bin_dir() {
  if (const char* bin = std::getenv("TREVIK_BIN_DIR"); bin && *bin) return bin;
  return SCIP_TEST_BIN_DIR;
}

}  // namespace trevik::scip_convert
