#include "common/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "support/temp_repo.hpp"

namespace trevik::common {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(ReadFile, PlainAndRegularOnlyReads) {
  TempDir dir;
  write_file(dir / "file", "0123456789");
  // Larger than one step of the read buffer.
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i) + ' ';
  write_file(dir / "big", big);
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
      {"file", {.regular_only = true, .limit = 4}, 0, "0123"},
      {"big", {}, 0, big},
      {"big", {.regular_only = true}, 0, big},
      {"big", {.regular_only = true, .limit = 70000}, 0, big.substr(0, 70000)},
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

TEST(ReadSmallFile, OnlyASmallRegularFileReads) {
  TempDir dir;
  write_file(dir / "file", "0123456789");
  write_file(dir / "empty", "");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const struct {
    std::string name;
    std::size_t max_bytes;
    int error;
    std::string content;
  } cases[] = {
      {"file", 10, 0, "0123456789"}, {"empty", 10, 0, ""},
      {"file", 9, ENOENT, ""},  // larger than the limit
      {"link", 10, ENOENT, ""},      {"zero", 10, ENOENT, ""},
      {"/dev/zero", 10, ENOENT, ""}, {"dir", 10, ENOENT, ""},
      {"fifo", 10, ENOENT, ""},  // without blocking
      {"missing", 10, ENOENT, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    const fs::path path = c.name.starts_with("/") ? fs::path(c.name) : dir / c.name;
    EXPECT_EQ(read_small_file(path, out, c.max_bytes), c.error) << c.name;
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

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "pointer";
  replace_file_bytes(target, "first");
  EXPECT_EQ(read_file_bytes(target), "first");
  replace_file_bytes(target, "second", {.mode = 0600});
  EXPECT_EQ(read_file_bytes(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test_support::entry_names(dir.path()), std::vector<std::string>{"pointer"});
}

TEST(ReplaceFile, AFailedFillKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir dir;
  const fs::path target = dir / "shard";
  replace_file_bytes(target, "old");
  fs::path seen;
  EXPECT_THROW(replace_file(target,
                            [&](const fs::path& temporary) {
                              seen = temporary;
                              write_file_bytes(temporary, "half");
                              throw OSError("disk full");
                            }),
               OSError);
  // The temporary name is "<target>.<6 letters or digits>.tmp".
  const std::string name = seen.filename().string();
  ASSERT_EQ(name.size(), std::string("shard.XXXXXX.tmp").size()) << name;
  EXPECT_EQ(name.substr(0, 6), "shard.");
  EXPECT_EQ(name.substr(12), ".tmp");
  EXPECT_TRUE(std::all_of(name.begin() + 6, name.begin() + 12, [](char c) { return std::isalnum(c); }))
      << name;
  EXPECT_EQ(read_file_bytes(target), "old");
  EXPECT_EQ(test_support::entry_names(dir.path()), std::vector<std::string>{"shard"});
}

TEST(ReplaceFile, MissingFolderIsAnOsError) {
  TempDir dir;
  EXPECT_THROW(replace_file_bytes(dir / "missing" / "x", "x"), OSError);
  write_file_bytes(dir / "file", "");
  EXPECT_THROW(make_dirs(dir / "file" / "sub"), OSError);
  make_dirs(dir / "a" / "b");
  make_dirs(dir / "a" / "b");  // an existing folder is fine
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
}

TEST(WriteFileBytes, CreatesAndTruncates) {
  TempDir dir;
  write_file_bytes(dir / "f", "long content");
  write_file_bytes(dir / "f", "short");
  EXPECT_EQ(read_file_bytes(dir / "f"), "short");
  EXPECT_THROW(write_file_bytes(dir / "no" / "f", "x"), OSError);
}

TEST(PeriodicWriteback, StartsAgainWhileItLivesAndStopsWithoutWaitingOutTheInterval) {
  TempDir dir;
  write_file(dir / "db", std::string(1 << 20, 'x'));
  {
    PeriodicWriteback writeback(dir / "db", std::chrono::milliseconds(1));
    for (int i = 0; i < 10000 && writeback.started() < 3; ++i) ::usleep(1000);
    EXPECT_GE(writeback.started(), 3u);
  }
  // Going, it waits neither for its interval nor for its last writeback;
  // a file that cannot be opened is left as it is.
  PeriodicWriteback hourly(dir / "db", std::chrono::hours(1));
  PeriodicWriteback missing(dir / "missing", std::chrono::hours(1));
  EXPECT_EQ(hourly.started(), 0u);
}

TEST(ErrnoMessage, OneFormatWithAndWithoutAName) {
  EXPECT_EQ(errno_message(EMFILE), "[Errno 24] Too many open files");
  EXPECT_EQ(errno_message(ENOENT, "a'b"), "[Errno 2] No such file or directory: \"a'b\"");
}

// Descriptors let go of in the background are closed by a process of their
// own once the caller's copies are gone, and that process keeps nothing
// else of the caller's: a lock the caller held is free as soon as the
// caller lets go of it.
TEST(CloseInBackground, ClosesTheDescriptorsLaterAndHoldsNothingElse) {
  TempDir dir("trevik-fd-");
  const fs::path lock_path = dir / "lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  Pipe pipe = make_pipe();
  std::vector<Fd> fds;
  fds.push_back(std::move(pipe.write_end));
  close_in_background(std::move(fds));
  lock.reset();
  Fd again(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0) << "the lock is still held";

  // The write end's last copy goes: its reader sees the end of the pipe.
  pollfd ready{pipe.read_end.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::read(pipe.read_end.get(), &byte, 1), 0);

  close_in_background({});  // nothing to let go of
}

// Made ahead, the process holds its copies until release(): the caller's
// own copies are closed then too, and only then does the write end's
// reader see the end of the pipe.
TEST(HeldInBackground, HoldsTheDescriptorsUntilReleased) {
  Pipe pipe = make_pipe();
  std::vector<Fd> fds;
  fds.push_back(std::move(pipe.write_end));
  HeldInBackground held(std::move(fds));
  pollfd ready{pipe.read_end.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 200), 0) << "the write end went before release()";
  held.release();
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::read(pipe.read_end.get(), &byte, 1), 0);
}

}  // namespace
}  // namespace trevik::common
