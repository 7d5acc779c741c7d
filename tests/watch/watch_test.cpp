#include "watch/watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace trevik::watch {
namespace {

// A debouncer on a hand-moved clock, counting its firings.
struct Fixture {
  explicit Fixture(double delay)
      : debouncer(delay, [this] { on_fire(); }, {.clock = [this] { return clock(); }}) {}

  double clock() {
    if (clock_fails) throw std::runtime_error("clock failed");
    return now;
  }
  void on_fire() {
    ++fired;
    if (during_fire) during_fire();
  }
  // Polls every 0.5 s from `from` to `to` and returns the times that fired.
  // A callback that moves the clock (a reindex takes time) moves the loop too.
  std::vector<double> poll_until(double from, double to) {
    std::vector<double> times;
    for (double t = from; t <= to; t = std::max(t, now) + 0.5) {
      now = t;
      if (debouncer.poll()) times.push_back(t);
    }
    return times;
  }

  double now = 0;
  bool clock_fails = false;
  int fired = 0;
  std::function<void()> during_fire;
  Debouncer debouncer;
};

TEST(Debouncer, NeverFiresWithoutANotification) {
  Fixture f(5);
  EXPECT_EQ(f.poll_until(0, 100), std::vector<double>{});
  EXPECT_EQ(f.fired, 0);
}

TEST(Debouncer, FiresOnceWhenTheDelayHasPassed) {
  Fixture f(5);
  f.debouncer.notify();
  f.now = 4.9;
  EXPECT_FALSE(f.debouncer.poll());
  f.now = 5.0;  // an elapsed time equal to the delay fires
  EXPECT_TRUE(f.debouncer.poll());
  EXPECT_EQ(f.fired, 1);
  f.now = 6;
  EXPECT_FALSE(f.debouncer.poll());
  EXPECT_EQ(f.fired, 1);
}

TEST(Debouncer, ABurstFiresOnceAfterItsLastNotification) {
  Fixture f(5);
  std::vector<double> fired_at;
  for (int step = 0; step <= 40; ++step) {
    f.now = step * 0.5;
    if (f.now == 0 || f.now == 3 || f.now == 6) f.debouncer.notify();
    if (f.debouncer.poll()) fired_at.push_back(f.now);
  }
  EXPECT_EQ(fired_at, std::vector<double>{11});
}

TEST(Debouncer, ANotificationDuringTheCallbackStartsANewBurst) {
  Fixture f(5);
  // The observer thread notifies while the callback runs; it must not wait
  // for the callback.
  f.during_fire = [&] {
    f.during_fire = nullptr;
    std::thread observer([&] {
      f.now = 7;
      f.debouncer.notify();
    });
    observer.join();
  };
  f.debouncer.notify();
  EXPECT_EQ(f.poll_until(0, 20), (std::vector<double>{5, 12}));
  EXPECT_EQ(f.fired, 2);
}

TEST(Debouncer, ANotificationAtTheFiredBurstsTimeIsNoNewBurst) {
  Fixture f(0);
  f.debouncer.notify();
  EXPECT_TRUE(f.debouncer.poll());
  f.debouncer.notify();  // the clock has not moved
  EXPECT_FALSE(f.debouncer.poll());
  f.now = 0.25;
  f.debouncer.notify();
  EXPECT_TRUE(f.debouncer.poll());  // a zero delay fires on the first poll
  EXPECT_EQ(f.fired, 2);
}

TEST(Debouncer, ARaisingCallbackIsNotRetried) {
  Fixture f(5);
  f.during_fire = [] { throw std::runtime_error("reindex failed"); };
  f.debouncer.notify();
  f.now = 5;
  EXPECT_THROW(f.debouncer.poll(), std::runtime_error);
  f.now = 50;
  EXPECT_FALSE(f.debouncer.poll());
  f.during_fire = nullptr;
  f.debouncer.notify();
  f.now = 55;
  EXPECT_TRUE(f.debouncer.poll());
  EXPECT_EQ(f.fired, 2);
}

TEST(Debouncer, AFailingClockLeavesTheStateUnchanged) {
  Fixture f(5);
  f.debouncer.notify();
  f.now = 3;
  f.clock_fails = true;
  EXPECT_THROW(f.debouncer.notify(), std::runtime_error);
  f.now = 5;
  EXPECT_THROW(f.debouncer.poll(), std::runtime_error);
  f.clock_fails = false;
  EXPECT_TRUE(f.debouncer.poll());  // still the burst of time 0
}

TEST(Debouncer, TheDefaultClockIsMonotonicSeconds) {
  int fired = 0;
  Debouncer debouncer(0, [&] { ++fired; });
  debouncer.notify();
  EXPECT_TRUE(debouncer.poll());
  EXPECT_EQ(fired, 1);
  const double a = monotonic_seconds();
  EXPECT_LE(a, monotonic_seconds());
}

TEST(ShouldIgnorePath, MatchesWholeComponentsExactly) {
  const struct {
    const char* path;
    bool ignored;
  } cases[] = {
      {"/home/u/repo/node_modules/x/index.js", true},
      {".git/HEAD", true},
      {"src/pkg/__pycache__", true},
      {"/repo/ios/DerivedData/Build/x.o", true},
      {"/repo/.swiftpm/config", true},
      {"/repo/.scip-cache/a", true},
      {"/work/build/repo/src/main.c", true},  // an ancestor of the repository counts
      {"build", true},
      {"/repo/build.gradle", false},
      {"/repo/Build/out", false},
      {"/repo/mybuild/out", false},
      {"/repo/.gitignore", false},
      {"", false},
      {"//repo//src//main.c", false},
      {"/repo/./../src/x", false},
      {"/repo\\node_modules\\x", false},  // only "/" separates
  };
  for (const auto& c : cases) EXPECT_EQ(should_ignore_path(c.path), c.ignored) << c.path;
  EXPECT_EQ(detail::IGNORED_PATH_PARTS.size(), 12u);
}

}  // namespace
}  // namespace trevik::watch
