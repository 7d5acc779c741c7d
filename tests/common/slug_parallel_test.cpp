#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/parallel.hpp"
#include "common/slug.hpp"
#include "common/text.hpp"

namespace trevik::common {
namespace {

TEST(Slug, RuleAndNormalisation) {
  const struct {
    const char* name;
    const char* slug;
  } cases[] = {
      {"My Repo", "my-repo"},  {"a..b", "a..b"}, {"--x__", "x"},
      {"Ünïcode!!", "n-code"}, {"...", ""},      {"", ""},
      {"v2.1_rc", "v2.1_rc"},  {"a / b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_of(c.name), c.slug) << c.name;
  const std::string longest(MAX_SLUG_LENGTH, 'a');
  for (const std::string& good :
       {std::string("r"), std::string("0"), std::string("my-repo.v2_x"), std::string("a..b"), longest}) {
    EXPECT_TRUE(is_valid_slug(good)) << good;
  }
  for (const std::string& bad : {std::string(""), std::string(".."), std::string("."), std::string("a/b"),
                                 std::string("A"), std::string("-a"), std::string("a-"), std::string("_a"),
                                 std::string("a."), std::string("a b"), std::string("é"), longest + "a"}) {
    EXPECT_FALSE(is_valid_slug(bad)) << repr(bad);
  }
}

TEST(Slug, SnapshotFileNames) {
  for (const char* name : {"index-abc-1.db", "index-.db"}) EXPECT_TRUE(is_snapshot_file_name(name)) << name;
  for (const std::string& name :
       std::vector<std::string>{"", "index.db", "index-abc.db.tmp", "xindex-a.db", "index-a/b.db",
                                "../index-a.db", std::string("index-a\0.db", 11), "current"}) {
    EXPECT_FALSE(is_snapshot_file_name(name)) << name;
  }
}

TEST(Slug, SnapshotDirFollowsTheLayoutAndTheSlugRule) {
  EXPECT_EQ(snapshot_dir("/data", "local", "my-repo.v2_x", "main"),
            std::filesystem::path("/data/scip/local/my-repo.v2_x/main"));
  const std::vector<std::string> bad_names = {
      "", "..", ".", "a/b", "../x", "A", "-a", "a-", "_a", "a.", "a b", std::string("a\0b", 3), "/abs"};
  for (const std::string& bad : bad_names) {
    EXPECT_THROW(snapshot_dir("/data", "local", bad, "main"), ValueError) << repr(bad);
    EXPECT_THROW(snapshot_dir("/data", bad, "r", "main"), ValueError) << repr(bad);
    EXPECT_THROW(snapshot_dir("/data", "local", "r", bad), ValueError) << repr(bad);
  }
}

TEST(Parallel, WorkerCountBounds) {
  EXPECT_EQ(worker_count(0), 1u);
  EXPECT_EQ(worker_count(1), 1u);
  EXPECT_LE(worker_count(1000), MAX_WORKERS);
  EXPECT_EQ(worker_count(1000, 1000), 1u);
  EXPECT_EQ(worker_count(100, 1, 1), 1u);
  EXPECT_LE(worker_count(2000, 256), 8u);
}

// A thread restricted to some processors (as `taskset` leaves a process)
// counts only those.
TEST(Parallel, WorkerCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const std::size_t restricted = usable_processors();
  const std::size_t workers = worker_count(1000);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(restricted, 1u);
  EXPECT_EQ(workers, 1u);
  EXPECT_EQ(usable_processors(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}

TEST(Parallel, SlicesCoverTheRangeOnceAndRethrow) {
  std::vector<std::atomic<int>> hits(1001);
  run_slices(hits.size(), 4, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end; ++i) ++hits[i];
  });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_THROW(run_slices(10, 3,
                          [](std::size_t begin, std::size_t, std::size_t) {
                            if (begin > 0) throw std::runtime_error("slice");
                          }),
               std::runtime_error);
}

// Each thread takes the next item left: a long first item holds back none
// of the items after it, which the other thread does meanwhile.
TEST(Parallel, SharedWorkCoversTheRangeOnceAroundALongItemAndRethrows) {
  std::vector<std::atomic<int>> hits(1001);
  std::atomic<std::size_t> others_done{0};
  bool others_done_first = false;
  run_shared(hits.size(), 2, [&](std::size_t i) {
    ++hits[i];
    if (i != 0) {
      ++others_done;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (others_done.load() < hits.size() - 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    others_done_first = others_done.load() == hits.size() - 1;
  });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_TRUE(others_done_first);
  EXPECT_THROW(run_shared(10, 3,
                          [](std::size_t i) {
                            if (i == 7) throw std::runtime_error("item");
                          }),
               std::runtime_error);
}

// Results come in order whatever the workers' pace; no worker runs more than
// the window ahead of the consumer; a consumer that stops early is fine.
TEST(Parallel, OrderedWorkGivesResultsInOrderWithinTheWindow) {
  struct Case {
    std::size_t count, workers, window, taken;
  } cases[] = {{0, 4, 16, 0},    {1, 4, 16, 1},     {500, 1, 16, 500},
               {500, 4, 1, 500}, {500, 8, 64, 500}, {500, 4, 32, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " items, " + std::to_string(c.workers) + " workers");
    std::atomic<std::size_t> taken{0}, most_ahead{0};
    std::vector<std::size_t> order;
    {
      OrderedWork<std::size_t> work(c.count, c.workers, c.window, [&](std::size_t i) {
        if (i % 37 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t ahead = i - std::min(i, taken.load());
        std::size_t seen = most_ahead.load();
        while (ahead > seen && !most_ahead.compare_exchange_weak(seen, ahead)) {
        }
        return i * 3;
      });
      for (std::size_t i = 0; i < c.taken; ++i) {
        order.push_back(work.take(i));
        taken = i + 1;
      }
    }
    ASSERT_EQ(order.size(), c.taken);
    for (std::size_t i = 0; i < c.taken; ++i) EXPECT_EQ(order[i], i * 3);
    EXPECT_LE(most_ahead.load(), std::max<std::size_t>(c.window, 16));
  }
}

// Items named first are computed before the consumer takes anything,
// however far past the window they lie, with their weights at once within
// the budget (one heavier than the budget alone), and still come out at
// their place in order. A worker that finds no room goes on with the items
// in order: the heavy item waits for the window's items, which only such a
// worker can compute. A light item that fits where the next in order does
// not starts beside it: 150 waits for 120.
TEST(Parallel, OrderedWorkComputesTheItemsNamedFirstWithinTheirBudget) {
  using First = OrderedWork<std::size_t>::First;
  const std::vector<First> first = {{199, 5}, {150, 3}, {3, 2}, {120, 1}, {60, 2}};
  const std::size_t budget = 4;
  auto weight_of = [&](std::size_t i) -> std::optional<std::size_t> {
    for (const First& f : first) {
      if (f.item == i) return f.weight;
    }
    return std::nullopt;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::size_t> computed;
  std::vector<std::size_t> started;
  std::size_t running = 0, running_weight = 0;
  bool over_budget = false, window_done_beside_heavy = false, light_beside_150 = false;
  std::vector<std::size_t> order;
  {
    OrderedWork<std::size_t> work(
        200, 4, 16,
        [&]() -> std::function<std::size_t(std::size_t)> {
          return [&](std::size_t i) {
            const auto weight = weight_of(i);
            if (weight) {
              std::unique_lock lock(mutex);
              started.push_back(i);
              ++running;
              running_weight += *weight;
              if (running_weight > budget && running > 1) over_budget = true;
              changed.notify_all();
              if (i == 199) {
                window_done_beside_heavy = changed.wait_for(lock, std::chrono::seconds(30), [&] {
                  return std::count_if(computed.begin(), computed.end(), [](std::size_t c) { return c < 16; }) >=
                         15;
                });
              } else if (i == 150) {
                light_beside_150 = changed.wait_for(lock, std::chrono::seconds(30), [&] {
                  return std::find(started.begin(), started.end(), 120) != started.end();
                });
              } else {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                lock.lock();
              }
              --running;
              running_weight -= *weight;
            }
            {
              std::lock_guard lock(mutex);
              computed.insert(i);
            }
            changed.notify_all();
            return i * 5;
          };
        },
        first, budget);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::all_of(first.begin(), first.end(), [&](const First& f) { return computed.contains(f.item); });
      }));
      // Nothing else runs past the window (16 items) before a take.
      for (const std::size_t i : computed) {
        if (!weight_of(i)) {
          EXPECT_LT(i, 16u);
        }
      }
    }
    for (std::size_t i = 0; i < 200; ++i) order.push_back(work.take(i));
  }
  ASSERT_EQ(order.size(), 200u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(order[i], i * 5);
  EXPECT_EQ(computed.size(), 200u);
  // The heaviest, named first, is let in alone; the others follow it (two
  // workers may enter their items in either order).
  ASSERT_EQ(started.size(), first.size());
  EXPECT_EQ(started.front(), 199u);
  EXPECT_FALSE(over_budget);
  EXPECT_TRUE(window_done_beside_heavy);
  EXPECT_TRUE(light_beside_150);
}

// The caller may pass over an item named first whose result is not there
// yet: the window moves on past it (item 5 waits for item 100, which only a
// moved window lets a worker compute), and the item is taken later.
TEST(Parallel, OrderedWorkLetsTheCallerPassOverAPendingItemNamedFirst) {
  std::mutex mutex;
  std::condition_variable computed;
  bool far_item_done = false, held_up = false;
  std::vector<std::size_t> passed, order;
  {
    OrderedWork<std::size_t> work(
        200, 2, 16,
        [&]() -> std::function<std::size_t(std::size_t)> {
          return [&](std::size_t i) {
            if (i == 5) {
              std::unique_lock lock(mutex);
              held_up = !computed.wait_for(lock, std::chrono::seconds(20), [&] { return far_item_done; });
            } else if (i == 100) {
              {
                std::lock_guard lock(mutex);
                far_item_done = true;
              }
              computed.notify_all();
            }
            return i * 7;
          };
        },
        {{5, 1}});
    for (std::size_t i = 0; i < 200; ++i) {
      if (work.pending_first(i)) {
        passed.push_back(i);
      } else {
        order.push_back(work.take(i));
      }
    }
    for (const std::size_t i : passed) order.push_back(work.take(i));
  }
  EXPECT_EQ(passed, std::vector<std::size_t>{5});
  EXPECT_FALSE(held_up);
  std::sort(order.begin(), order.end());
  ASSERT_EQ(order.size(), 200u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(order[i], i * 7);
}

// While the caller waits for an item in order, the items named first that
// are done meanwhile are offered, each once, and taken ahead of their turn
// (item 150 is done while item 3 waits for it); the window does not move for
// them, and every other item still comes at its turn.
TEST(Parallel, OrderedWorkOffersItemsNamedFirstDoneWhileTheCallerWaits) {
  std::mutex mutex;
  std::condition_variable changed;
  bool early_taken = false, held_up = false;
  std::atomic<std::size_t> most_ahead{0};
  std::vector<std::size_t> order, offered;
  {
    OrderedWork<std::size_t> work(
        200, 2, 16,
        [&]() -> std::function<std::size_t(std::size_t)> {
          return [&](std::size_t i) {
            if (i == 3) {
              std::unique_lock lock(mutex);
              held_up = !changed.wait_for(lock, std::chrono::seconds(20), [&] { return early_taken; });
            }
            if (i != 150 && i != 199) most_ahead = std::max<std::size_t>(most_ahead, i);
            return i * 11;
          };
        },
        {{150, 1}, {199, 1}});
    for (std::size_t i = 0; i < 200; ++i) {
      if (i == 150 || i == 199) continue;
      while (const std::optional<std::size_t> early = work.wait_or_early(i)) {
        offered.push_back(*early);
        EXPECT_EQ(work.take_early(*early), *early * 11);
        if (*early == 150) {
          // Items past the window are not computed for it.
          EXPECT_LE(most_ahead.load(), 16u + 8u);
          {
            std::lock_guard lock(mutex);
            early_taken = true;
          }
          changed.notify_all();
        }
      }
      order.push_back(work.take(i));
    }
  }
  EXPECT_FALSE(held_up);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::size_t>{150, 199}));
  ASSERT_EQ(order.size(), 198u);
  std::size_t k = 0;
  for (std::size_t i = 0; i < 200; ++i) {
    if (i == 150 || i == 199) continue;
    EXPECT_EQ(order[k++], i * 11);
  }
}

// The last items are shared out among the workers rather than claimed as
// one block: the last eight are each held until a second thread works on
// one of them, which never happens if one worker claims them all.
TEST(Parallel, OrderedWorkSharesTheLastItemsAmongTheWorkers) {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> last_threads;
  bool held_up = false;
  std::vector<std::size_t> order;
  {
    OrderedWork<std::size_t> work(64, 4, 64, [&](std::size_t i) {
      if (i >= 56) {
        std::unique_lock lock(mutex);
        last_threads.insert(std::this_thread::get_id());
        changed.notify_all();
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return last_threads.size() >= 2; }))
          held_up = true;
      }
      return i;
    });
    for (std::size_t i = 0; i < 64; ++i) order.push_back(work.take(i));
  }
  EXPECT_FALSE(held_up);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

// A worker that gives way runs one nice value above the process's other
// threads (under the default policy, as the tests run).
TEST(Parallel, AThreadThatGivesWayRunsAtALowerPriority) {
  int policy = 0;
  sched_param param{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
  if (policy != SCHED_OTHER) GTEST_SKIP() << "the tests run under a real-time policy";
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  int after = before;
  std::thread([&] {
    give_way_to_other_threads();
    after = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  }).join();
  EXPECT_EQ(after, std::min(before + 1, 19));
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
}

// Per-thread work: each worker builds its own function once and only that
// thread calls it; inline, the caller builds one at the first take.
TEST(Parallel, OrderedWorkGivesEachThreadWorkOfItsOwn) {
  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    std::mutex mutex;
    std::vector<std::thread::id> made_on;
    std::atomic<bool> crossed{false};
    std::vector<std::size_t> order;
    {
      OrderedWork<std::size_t> work(300, workers, 16, [&]() -> std::function<std::size_t(std::size_t)> {
        const auto owner = std::this_thread::get_id();
        {
          std::lock_guard lock(mutex);
          made_on.push_back(owner);
        }
        return [&crossed, owner](std::size_t i) {
          if (std::this_thread::get_id() != owner) crossed = true;
          return i + 1;
        };
      });
      for (std::size_t i = 0; i < 300; ++i) order.push_back(work.take(i));
    }
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i + 1);
    EXPECT_FALSE(crossed.load());
    EXPECT_EQ(made_on.size(), workers);
    const bool on_caller =
        std::find(made_on.begin(), made_on.end(), std::this_thread::get_id()) != made_on.end();
    EXPECT_EQ(on_caller, workers == 1);
  }
}

}  // namespace
}  // namespace trevik::common
