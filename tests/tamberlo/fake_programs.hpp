// Small programs that stand in for the external tools of an index run, put
// first on PATH by a test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace trevik::tamberlo::testing {

// A directory of fake programs, removed with its content on destruction.
class FakeBin {
 public:
  FakeBin() : dir_("trevik-fakebin-") {}
  // Writes an executable /bin/sh script `name` whose body is `script`.
  void add(const std::string& name, std::string_view script) const;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
};

// PATH set to `first`, then the build's program directory, then the PATH
// the test started with, for the life of the object.
class PathFirst {
 public:
  explicit PathFirst(const std::filesystem::path& first);

 private:
  test_support::ScopedEnv env_;
};

// The PATH the test process started with.
std::string original_path();

}  // namespace trevik::tamberlo::testing
