/*
 * A function-local static owns the directory: the first call constructs it, and its destructor
 * deletes the tree at normal process exit.
 */
#include "fuzz_support.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace trevik::fuzz {

namespace {

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trevik-fuzz-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the pattern must be writable.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static Scratch scratch;
  return scratch.path;
}

}  // namespace trevik::fuzz
