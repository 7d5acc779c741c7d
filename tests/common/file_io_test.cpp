#include "common/file_io.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_repo.hpp"

namespace trevik::common {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(ReadFile, PlainAndRegularOnlyReads) {
  TempDir dir;
  write_file(dir / "file", "0123456789");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const struct {
    const char* name;
    ReadFileOptions options;
    int error;
    std::string content;
  } cases[] = {
      {"file", {}, 0, "0123456789"},
      {"file", {.limit = 4}, 0, "0123"},
      {"file", {.regular_only = true, .limit = 11}, 0, "0123456789"},
      {"link", {}, 0, "0123456789"},
      {"link", {.regular_only = true}, ELOOP, ""},
      {"dir", {.regular_only = true}, EISDIR, ""},
      {"fifo", {.regular_only = true}, EINVAL, ""},  // refused without blocking
      {"missing", {}, ENOENT, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(read_file(dir / c.name, out, c.options), c.error) << c.name;
    EXPECT_EQ(out, c.content) << c.name;
  }
}

TEST(ReadFileBytes, RaisesTheOsErrorNamingThePath) {
  TempDir dir;
  const fs::path missing = dir / "missing";
  try {
    static_cast<void>(read_file_bytes(missing));
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing.string() + "'");
  }
}

}  // namespace
}  // namespace trevik::common
