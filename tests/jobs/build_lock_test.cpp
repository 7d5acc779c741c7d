/*
 * Checks the per-slug lock file that keeps two index runs apart, from inside one process, from a
 * forked child and against a separate holder program. Each test makes its own temporary root,
 * takes the lock through build_lock or by a raw flock on the same path, and then compares what
 * lock_state reports with what the file holds. The flock alone decides whether the lock is held.
 * The pid in the file is only information, so a pid left behind by a finished run must read as
 * free.
 */
#include "jobs/build_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/fd.hpp"
#include "support/lock_holder.hpp"
#include "support/errors.hpp"
#include "support/temp_repo.hpp"

namespace trevik::jobs {
namespace {

namespace fs = std::filesystem;
using test_support::raised_message;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Compared word for word with both the exception text and the first output line of a refused
// holder process. It names the slug, so it fits only tests that lock 'repo'.
const std::string kHeldMessage = "another index is already running for 'repo'";

std::string own_pid() { return std::to_string(::getpid()); }

fs::path lockfile(const TempDir& root, const std::string& slug = "repo") {
  return configuration::index_lockfile(slug, root.path());
}

// Holds the lock through an open of our own, as another run's descriptor would.
common::Fd hold_raw(const fs::path& path) {
  common::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // EXPECT rather than ASSERT, because the ASSERT macros return void and this function returns a
  // value.
  EXPECT_TRUE(fd);
  // LOCK_NB makes a lock held elsewhere fail this check at once instead of hanging the test.
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  // The flock belongs to this open file description, so it lasts only while the caller keeps the
  // returned descriptor open.
  return fd;
}

// flock does not depend on the open mode, so an exclusive lock works on a read-only descriptor.
// There is no O_CREAT here: the file must already exist.
common::Fd hold_raw_readonly(const fs::path& path) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(BuildLock, FirstAcquisitionCreatesTheFileWithOnlyThePid) {
  TempDir tmp;
  const fs::path root = tmp / "fresh" / "data";
  const fs::path path = configuration::index_lockfile("repo", root);
  {
    auto lock = build_lock("repo", {.root = root});
    EXPECT_EQ(read_file(path), own_pid());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put straight back. The
    // expected mode follows from it: a mask of 0022 leaves 0644, a mask of 0077 gives 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  }
  // Released: the file and the last pid stay; the probe sees it free.
  EXPECT_EQ(read_file(path), own_pid());
  EXPECT_EQ(lock_state("repo", {.root = root}), LockProbe{});
}

// flock treats two separate opens as rivals even within one process, so the second build_lock
// conflicts with the first.
TEST(BuildLock, SecondAcquisitionInTheSameProcessIsRefusedAtOnce) {
  TempDir root;
  auto lock = build_lock("repo", {.root = root.path()});
  write_file(lockfile(root), "4242");  // whatever the holder wrote stays untouched
  std::exception_ptr cause;
  const auto message = raised_message<BuildLockHeld>(
      [&] {
        try {
          static_cast<void>(build_lock("repo", {.root = root.path()}));
        } catch (const BuildLockHeld& e) {
          // raised_message gives back only the text, so the cause is kept here and the same
          // exception is passed on.
          cause = e.cause();
          throw;
        }
      },
      "BuildLockHeld");
  EXPECT_EQ(message, kHeldMessage);
  // The cause is an exception_ptr, whose type can be tested only by rethrowing it.
  EXPECT_THROW(std::rethrow_exception(cause), common::OSError);
  // A refused attempt that truncated the file before winning the lock would have wiped the 4242.
  EXPECT_EQ(read_file(lockfile(root)), "4242");
  // The pid comes from the file and not from the kernel: this process is the real holder, yet 4242
  // is reported.
  EXPECT_EQ(lock_state("repo", {.root = root.path()}), (LockProbe{.held = true, .pid = 4242}));
  // Another slug is independent.
  auto other = build_lock("other", {.root = root.path()});
  EXPECT_EQ(read_file(lockfile(root, "other")), own_pid());
}

TEST(BuildLock, ReleasedOnAnErrorInsideTheBlock) {
  TempDir root;
  EXPECT_THROW(
      {
        auto lock = build_lock("repo", {.root = root.path()});
        throw std::runtime_error("block failed");
      },
      std::runtime_error);
  EXPECT_FALSE(lock_state("repo", {.root = root.path()}).held);
  // Taking the lock again shows that unwinding released the lock itself, not merely that the probe
  // says so.
  auto again = build_lock("repo", {.root = root.path()});
  EXPECT_TRUE(lock_state("repo", {.root = root.path()}).held);
}

// The earlier contents run from longer than the new pid, through one digit longer and equally
// long, down to empty. With pid 1234, writing over 99999 without truncating would leave 12349.
TEST(BuildLock, APreviousPidOfAnyLengthIsReplacedWhole) {
  for (const std::string& previous :
       {std::string("123456789012345\n"), std::string(own_pid().size() + 1, '9'),
        std::string(own_pid().size(), '9'), std::string("7"), std::string()}) {
    TempDir root;
    write_file(lockfile(root), previous);
    auto lock = build_lock("repo", {.root = root.path()});
    EXPECT_EQ(read_file(lockfile(root)), own_pid()) << "previous content " << previous;
  }
}

TEST(BuildLock, TheLockDescriptorIsNotInheritedByChildren) {
  TempDir root;
  auto lock = build_lock("repo", {.root = root.path()});
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // With an error code, a link that cannot be read gives an empty path, which matches nothing,
    // instead of ending the scan with an exception.
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != lockfile(root)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // Without close-on-exec, a program started while the lock is held would keep a copy of the
    // descriptor, and the flock would outlive its owner.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  // The count also fails the test when no link matched, in which case the flag would never have
  // been checked.
  EXPECT_EQ(found, 1);
}

TEST(BuildLock, UnusableLockPathsRaiseOsErrorsNotBuildLockHeld) {
  TempDir root;
  // A file where the lock directory should be.
  write_file(root / "locks", "");
  EXPECT_THROW(static_cast<void>(build_lock("repo", {.root = root.path()})), common::OSError);
  // A directory where the lock file should be: it cannot be opened, and the
  // probe calls that "not held".
  TempDir other;
  fs::create_directories(lockfile(other));
  EXPECT_THROW(static_cast<void>(build_lock("repo", {.root = other.path()})), common::OSError);
  EXPECT_EQ(lock_state("repo", {.root = other.path()}), LockProbe{});
}

TEST(BuildLock, SlugsThatBreakTheSlugRuleAreRefusedBeforeAnyPathIsUsed) {
  TempDir root;
  EXPECT_THROW(static_cast<void>(build_lock("../escape", {.root = root.path()})),
               configuration::InvalidValueError);
  // The probe throws for a bad slug, although it reports an unusable path under a good slug as
  // free.
  EXPECT_THROW(lock_state("a/b", {.root = root.path()}), configuration::InvalidValueError);
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(LockState, ANeverLockedSlugIsFreeAndNothingIsCreated) {
  TempDir root;
  EXPECT_EQ(lock_state("repo", {.root = root.path()}), LockProbe{});
  EXPECT_FALSE(fs::exists(root / "locks"));
}

TEST(LockState, HeldDuringTheWindowBetweenTruncationAndWriteHasNoPid) {
  TempDir root;
  // O_CREAT in hold_raw makes the file but not its directory.
  fs::create_directories(lockfile(root).parent_path());
  // The raw holder writes nothing, so the file is locked and empty, just as it is in that window.
  auto fd = hold_raw(lockfile(root));
  EXPECT_EQ(lock_state("repo", {.root = root.path()}), (LockProbe{.held = true, .pid = {}}));
}

TEST(LockState, HandEditedContent) {
  TempDir root;
  fs::create_directories(lockfile(root).parent_path());
  auto fd = hold_raw(lockfile(root));
  // Whitespace around the number and a leading sign are accepted; anything else beside the digits
  // gives no pid. Thirty spaces and "12" fill the 32 bytes, so "345" is cut off and 12 remains;
  // after 31 spaces only the 1 is left and the x is never seen. The 26 nines fit in the 32 bytes
  // but overflow a long long.
  const struct {
    std::string content;
    std::optional<long long> pid;
  } cases[] = {
      {"4242", 4242},
      {"  4242\n", 4242},
      {"\t+17 \r\n", 17},
      {"-3", -3},
      {"abc", std::nullopt},
      {"12ab", std::nullopt},
      {"1 2", std::nullopt},
      {"+", std::nullopt},
      {"\xff"
       "12",
       std::nullopt},
      // Only the first 32 bytes count.
      {std::string(30, ' ') + "12" + "345", 12},
      {std::string(31, ' ') + "1x", 1},
      {std::string(26, '9'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Truncating keeps the tail of a longer case out of the next one. The file is rewritten in
    // place because the flock is tied to this file; a new file at the same path would be unlocked.
    ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
    ASSERT_EQ(::pwrite(fd.get(), c.content.data(), c.content.size(), 0),
              static_cast<ssize_t>(c.content.size()));
    EXPECT_EQ(lock_state("repo", {.root = root.path()}), (LockProbe{.held = true, .pid = c.pid}))
        << '"' << c.content << '"';
  }
}

// Runs `probe` in a forked child that, when this process is root, first
// becomes an unprivileged user (root may open any file for writing). The
// child's exit status is the probe's result.
int in_unprivileged_child(const std::function<int()>& probe) {
  // The child leaves through _exit and never returns from here. Otherwise it would run the
  // parent's destructors, remove the temporary directory and carry on with the remaining tests.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 100 means the privileges could not be dropped and 101 that the probe threw, both apart from
    // the 0 or 1 the probe returns.
    int code = 100;
    try {
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) code = probe();
    } catch (...) {
      code = 101;
    }
    ::_exit(code);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockState, ALockFileThatCannotBeOpenedForWritingCountsAsNotHeld) {
  TempDir root;
  write_file(lockfile(root), "77");
  // The other user must be able to pass through the directories, so that the file's own mode is
  // what stops the open.
  fs::permissions(root.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(lockfile(root).parent_path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(lockfile(root), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto fd = hold_raw_readonly(lockfile(root));
  // Held here, but the other user cannot open the file for writing.
  EXPECT_EQ(in_unprivileged_child([&] {
              const auto probe = lock_state("repo", {.root = root.path()});
              return probe == LockProbe{} ? 0 : 1;
            }),
            0);
}

TEST(BuildLockAcrossProcesses, AHolderProcessExcludesOthersUntilItDies) {
  TempDir root;
  test_support::LockHolder holder(root.path(), "repo");
  ASSERT_EQ(holder.first_line(), "locked");
  EXPECT_EQ(lock_state("repo", {.root = root.path()}), (LockProbe{.held = true, .pid = holder.pid()}));
  EXPECT_EQ(raised_message<BuildLockHeld>(
                [&] { static_cast<void>(build_lock("repo", {.root = root.path()})); }, "BuildLockHeld"),
            kHeldMessage);
  // A second process is refused the same way.
  test_support::LockHolder refused(root.path(), "repo");
  EXPECT_EQ(refused.first_line(), kHeldMessage);
  // The holder program exits with 3 when the lock is refused.
  EXPECT_EQ(refused.wait(), 3);
  EXPECT_EQ(read_file(lockfile(root)), std::to_string(holder.pid()));

  // The kernel drops the lock with its holder; the stale pid is not reported.
  EXPECT_EQ(holder.kill(), -9);
  EXPECT_EQ(lock_state("repo", {.root = root.path()}), LockProbe{});
  auto lock = build_lock("repo", {.root = root.path()});
  EXPECT_EQ(read_file(lockfile(root)), own_pid());
}

TEST(BuildLockAcrossProcesses, AHolderIsRefusedWhileThisProcessHoldsTheLock) {
  TempDir root;
  {
    auto lock = build_lock("repo", {.root = root.path()});
    test_support::LockHolder refused(root.path(), "repo");
    EXPECT_EQ(refused.first_line(), kHeldMessage);
    EXPECT_EQ(refused.wait(), 3);
  }
  // The lock ended with the block above, so the program that was refused there must now succeed.
  test_support::LockHolder holder(root.path(), "repo");
  EXPECT_EQ(holder.first_line(), "locked");
}

}  // namespace
}  // namespace trevik::jobs
