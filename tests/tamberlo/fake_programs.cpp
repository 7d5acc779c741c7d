#include "fake_programs.hpp"

#include <cstdlib>

#include "support/paths.hpp"

namespace trevik::tamberlo::testing {

void FakeBin::add(const std::string& name, std::string_view script) const {
  const std::filesystem::path program = dir_.path() / name;
  test_support::write_file(program, "#!/bin/sh\n" + std::string(script) + "\n");
  // Replaces the whole mode: without an execute bit, a PATH lookup would not run the script.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all |
                                            std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec);
}

std::string original_path() {
  // Read once and kept. path_with makes its call before ScopedEnv changes PATH, so nested
  // PathFirst objects do not pile up directories.
  static const std::string path = [] {
    const char* value = std::getenv("PATH");
    return std::string(value ? value : "/usr/bin:/bin");
  }();
  return path;
}

namespace {
std::string path_with(const std::filesystem::path& first) {
  return first.string() + ":" + test_support::bin_dir().string() + ":" + original_path();
}
}  // namespace

PathFirst::PathFirst(const std::filesystem::path& first) : env_("PATH", path_with(first).c_str()) {}

}  // namespace trevik::tamberlo::testing
