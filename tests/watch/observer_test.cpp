// The inotify observer on real directories. Absence of events is checked
// with a sentinel: events of one observer arrive in order, so once a later
// write's event is seen, an earlier one would have been seen too.
#include "watch/observer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "support/temp_repo.hpp"

namespace trevik::watch {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Keeps every event for the whole test, so a wait also succeeds for an event that came before it
// began. The mutex guards the list between the thread that delivers events and the test's own.
class Recorder : public EventHandler {
 public:
  void on_any_event(const FileEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }

  // Waits (bounded) for an event of `path`; true when it came.
  bool wait_for(const std::string& path, bool is_directory = false) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep and after each wakeup, so neither an early
    // event nor a spurious wakeup gives a wrong answer.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_locked(path, is_directory); });
  }

  bool seen(const std::string& path, bool is_directory = false) {
    std::lock_guard lock(mutex_);
    return seen_locked(path, is_directory);
  }

  // Paths of the events seen so far that start with `prefix`.
  std::vector<std::string> paths_under(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& e : events_)
      if (e.src_path.starts_with(prefix)) paths.push_back(e.src_path);
    return paths;
  }

 private:
  // The caller must hold mutex_; locking it again here would deadlock, as it is not recursive.
  // Both path and kind must match, so a directory's event does not satisfy a wait for a file of
  // the same path.
  bool seen_locked(const std::string& path, bool is_directory) {
    for (const auto& e : events_)
      if (e.src_path == path && e.is_directory == is_directory) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FileEvent> events_;
};

class ObserverTest : public ::testing::Test {
 protected:
  // Called by a test once its initial tree is in place, so that those directories exist when the
  // path is scheduled.
  void start(ScheduleOptions options = {}) {
    observer.schedule(recorder, root, true, std::move(options));
    observer.start();
  }
  std::string path(const std::string& relative) const { return root + "/" + relative; }

  TempDir dir;
  std::string root = dir.path().string();
  // Declared before the observer, and so destroyed after it: the observer is given a reference to
  // this handler.
  Recorder recorder;
  Observer observer;
};

TEST_F(ObserverTest, ReportsChangesAtEveryDepthWithTheScheduledPathInFront) {
  fs::create_directories(dir / "src/deep");
  // Created before the start, so that the wait for this path further down is for the change and
  // not for the creation.
  write_file(dir / "src/deep/old.py", "x");
  start();
  write_file(dir / "top.txt", "1");
  ASSERT_TRUE(recorder.wait_for(path("top.txt")));
  write_file(dir / "src/deep/old.py", "changed");
  ASSERT_TRUE(recorder.wait_for(path("src/deep/old.py")));
  fs::rename(dir / "src/deep/old.py", dir / "src/new.py");
  ASSERT_TRUE(recorder.wait_for(path("src/new.py")));
  fs::create_directory(dir / "empty");
  EXPECT_TRUE(recorder.wait_for(path("empty"), true));
}

TEST_F(ObserverTest, NewDirectoriesAreWatchedAndTheirFirstFilesReported) {
  start();
  // Written as fast as possible after the directories appear: the file may
  // exist before its directory's watch does.
  fs::create_directories(dir / "a/b/c");
  write_file(dir / "a/b/c/first.py", "x");
  ASSERT_TRUE(recorder.wait_for(path("a/b/c/first.py")));
  // Written once the first file's event has arrived, this one shows that the new directory goes on
  // being observed after its initial contents were reported.
  write_file(dir / "a/b/c/second.py", "x");
  EXPECT_TRUE(recorder.wait_for(path("a/b/c/second.py")));
}

TEST_F(ObserverTest, SkippedDirectoriesAndSymbolicLinksAreNotWatched) {
  TempDir outside;
  fs::create_directories(dir / "node_modules/pkg");
  fs::create_directory_symlink(outside.path(), dir / "linked");
  // The predicate gets paths relative to the root. One of its two names exists before the start
  // and the other is created later, so both ways of meeting a directory are covered.
  start({.skip_directory = [](std::string_view relative) {
    return relative == "node_modules" || relative == "gen";
  }});
  write_file(dir / "node_modules/pkg/index.js", "x");
  // Written through the real path; had the link been followed, the event would appear under
  // "linked/".
  write_file(outside / "via_link.txt", "x");
  fs::create_directories(dir / "gen/out");
  write_file(dir / "gen/out/made.txt", "x");
  write_file(dir / "sentinel", "x");
  ASSERT_TRUE(recorder.wait_for(path("sentinel")));
  // The trailing slash limits the check to contents, so an event for the directory itself does not
  // count.
  EXPECT_EQ(recorder.paths_under(path("node_modules/")), std::vector<std::string>{});
  EXPECT_EQ(recorder.paths_under(path("linked/")), std::vector<std::string>{});
  EXPECT_EQ(recorder.paths_under(path("gen/")), std::vector<std::string>{});
  // Skipping applies to what is inside: the new directory itself is still reported. No wait is
  // needed, since its event precedes the sentinel's.
  EXPECT_TRUE(recorder.seen(path("gen"), true));
}

// An inotify watch belongs to the inode and survives a rename, so a watch left in place would
// report the later write under the old "moving/" path.
TEST_F(ObserverTest, DirectoryMovedOutIsNoLongerWatched) {
  TempDir outside;
  fs::create_directories(dir / "moving");
  start();
  fs::rename(dir / "moving", outside / "moved");
  // The move must have been reported before the next write, or that write could come while the
  // directory is still watched.
  ASSERT_TRUE(recorder.wait_for(path("moving"), true));
  write_file(outside / "moved/after.txt", "x");
  write_file(dir / "sentinel", "x");
  ASSERT_TRUE(recorder.wait_for(path("sentinel")));
  EXPECT_EQ(recorder.paths_under(path("moving/")), std::vector<std::string>{});
}

// The refusal comes from schedule() itself, without a start, and is the same exception type for a
// missing path and for a regular file.
TEST_F(ObserverTest, RefusesAPathThatIsNotADirectory) {
  EXPECT_THROW(observer.schedule(recorder, dir / "missing"), common::OSError);
  write_file(dir / "file", "x");
  EXPECT_THROW(observer.schedule(recorder, dir / "file"), common::OSError);
}

// Nothing changes in the directory here, so stop() has to end the thread without the help of a
// file event. The measured time includes join(), which returns only when the thread has finished.
TEST_F(ObserverTest, StopEndsTheThreadPromptly) {
  start();
  const auto begin = std::chrono::steady_clock::now();
  observer.stop();
  observer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

}  // namespace
}  // namespace trevik::watch
