// Work on a range split over threads, work computed ahead of an in-order
// consumer, and how many threads to use for it.
//
// Threads: run_slices starts its own threads and joins them all before it
// returns; `work` must be safe to call on several threads at once for
// disjoint slices. Errors: the first slice's error is rethrown once every
// slice has ended.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/thread_annotations.hpp"

namespace trevik::common {

// Default upper bound of worker threads for one task.
inline constexpr std::size_t MAX_WORKERS = 8;

// The processors this process may run on (its affinity mask, as `taskset`
// or a container's CPU set leave it), else the hardware threads: more
// workers than that only add threads, and their memory, that wait for a
// processor.
inline std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// Lowers the calling thread's scheduling priority one step below that of
// the process's other threads (one real-time priority lower under a
// real-time policy, else a nice value one higher), so that a thread with
// work to do there is given a core before it: a worker computing results
// for a consumer gives way to the consumer whenever it has results to
// take. Under a real-time policy a woken thread of the same priority would
// wait for a core until a thread holding one stops. Best effort: a thread
// whose priority cannot be lowered keeps it.
inline void give_way_to_other_threads() {
  int policy = 0;
  sched_param param{};
  if (::pthread_getschedparam(::pthread_self(), &policy, &param) != 0) return;
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    if (param.sched_priority > ::sched_get_priority_min(policy)) {
      --param.sched_priority;
      ::pthread_setschedparam(::pthread_self(), policy, &param);
    }
    return;
  }
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice + 1);
}

// Threads for `tasks` units of work when one thread should have at least
// `per_worker` of them: at least 1, at most the usable processors and
// `max_workers`.
inline std::size_t worker_count(std::size_t tasks, std::size_t per_worker = 1,
                                std::size_t max_workers = MAX_WORKERS) {
  const std::size_t wanted = (tasks + per_worker - 1) / std::max<std::size_t>(per_worker, 1);
  // One worker needs no look at the processors (a system call), which
  // callers that split a short list often pay for nothing.
  if (wanted <= 1 || max_workers <= 1) return 1;
  return std::max<std::size_t>(1, std::min({usable_processors(), max_workers, wanted}));
}

// Calls work(begin, end, k) for `parts` consecutive slices k of [0, count),
// each on a thread of its own (on the calling thread when there is one
// part), and rethrows the first slice's error once every slice has ended.
template <class Work>
void run_slices(std::size_t count, std::size_t parts, Work&& work) {
  if (parts <= 1) {
    work(std::size_t{0}, count, std::size_t{0});
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  std::vector<std::thread> threads;
  threads.reserve(parts);
  for (std::size_t k = 0; k < parts; ++k) {
    threads.emplace_back([&, k] {
      try {
        work(count * k / parts, count * (k + 1) / parts, k);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

// Calls work(i) for every i in [0, count) on `threads` threads of its own
// (on the calling thread when there is one), each taking the next i that no
// thread took yet: items of unequal cost (files of very different sizes)
// keep every thread busy to the end, where consecutive slices of equal
// counts leave the threads of the light slices idle. A thread stops at its
// error, the others go on; the first thread's error is rethrown once every
// thread has ended.
template <class Work>
void run_shared(std::size_t count, std::size_t threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  run_slices(threads, threads, [&](std::size_t, std::size_t, std::size_t) {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  });
}

// Computes work(i) for i in [0, count) on `workers` threads of its own while
// the caller takes the results in increasing order of i; workers run at
// most `window` items ahead of what the caller has taken, which bounds the
// results held at once. With fewer than two workers, take(i) computes
// work(i) on the caller's thread. `work` must be safe on several threads at
// once and must not throw (return the error inside T). The destructor stops
// and joins the workers; results not taken are dropped.
//
// Work that needs state of its own on each thread (a parser, say) is given
// as a factory instead: make_work() is called once on each worker thread,
// before its first item, and the function it returns serves only that
// thread; with fewer than two workers it is called once on the caller's
// thread, at the first take. It must not throw either.
//
// Items named in `first` (distinct, each below `count`) are computed before
// all others, started one at a time in the order given and whatever the
// window, so that long items start early rather than hold the window where
// they fall: the caller bounds how many there are, as their results may
// wait for it all along. Each has a weight (the memory it is expected to
// hold while computed, say): a worker starts one of them only while the
// weights of those being computed, with its own, stay within
// `first_budget`, or when none is being computed (so one heavier than the
// budget is computed alone). When the next in order does not fit, a later
// one that does may start, but only while an item started in order is
// being computed, so that the next is kept out no longer than the items
// then running last; else the worker goes on with the items in order
// and looks at the list again after each block of them. Once no item in
// order is left to start, a worker waits for room rather than start more.
// With fewer than two workers the list is ignored.
//
// The caller may pass over an item of `first` whose result is not there yet
// (pending_first) and take it after later items: the window then moves on
// past it, so that the workers go on with the items in order while it waits
// for room in the budget, rather than idle once the window is full.
template <class T>
class OrderedWork {
 public:
  using Work = std::function<T(std::size_t)>;

  // An item to be computed ahead of the others, and its weight.
  struct First {
    std::size_t item;
    std::size_t weight = 1;
  };

  OrderedWork(std::size_t count, std::size_t workers, std::size_t window, Work work)
      : OrderedWork(count, workers, window, [work = std::move(work)] { return work; }) {}

  OrderedWork(std::size_t count, std::size_t workers, std::size_t window, std::function<Work()> make_work,
              std::vector<First> first = {},
              std::size_t first_budget = std::numeric_limits<std::size_t>::max())
      : count_(count),
        workers_(workers),
        window_(std::max(window, 2 * BLOCK)),
        first_budget_(first_budget),
        make_work_(std::move(make_work)) {
    if (workers < 2) return;
    results_.resize(count);
    first_ = std::move(first);
    claimed_first_.assign(first_.empty() ? 0 : count, false);
    for (const First& f : first_) claimed_first_[f.item] = true;
    first_started_.assign(first_.size(), false);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~OrderedWork() {
    {
      MutexLock lock(mutex_);
      stop_ = true;
    }
    more_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // The result of item i; items are taken in increasing order, each once,
  // except the items of `first` passed over, which may be taken later.
  T take(std::size_t i) {
    if (threads_.empty()) {
      if (!inline_work_) inline_work_ = make_work_();
      return inline_work_(i);
    }
    UniqueLock lock(mutex_);
    while (!results_[i]) done_.wait(lock.native());
    std::unique_ptr<T> out = std::move(results_[i]);
    const std::size_t before = taken_;
    taken_ = std::max(taken_, i + 1);
    const bool moved_a_block = taken_ / BLOCK != before / BLOCK;
    lock.unlock();
    // Workers wait for the window to move by a whole block.
    if (moved_a_block) more_.notify_all();
    return std::move(*out);
  }

  // Waits for item i's result and returns nothing once it is there; but
  // should an item of `first` be done before that, one not offered yet,
  // returns that item instead, whose result the caller may then take at
  // once with take_early, ahead of its turn, rather than idle meanwhile.
  // Each item is offered once. Nothing at once with fewer than two workers.
  std::optional<std::size_t> wait_or_early(std::size_t i) {
    if (threads_.empty()) return std::nullopt;
    UniqueLock lock(mutex_);
    while (true) {
      while (offered_first_ < done_first_.size()) {
        const std::size_t item = done_first_[offered_first_++];
        if (results_[item]) return item;
      }
      if (results_[i]) return std::nullopt;
      done_.wait(lock.native());
    }
  }

  // The result of an item of `first` that is there (wait_or_early offered
  // it, or pending_first says it is no longer pending), taken ahead of its
  // turn: the window does not move for it.
  T take_early(std::size_t i) {
    MutexLock lock(mutex_);
    std::unique_ptr<T> out = std::move(results_[i]);
    return std::move(*out);
  }

  // Whether item i is one of `first` whose result is not there yet, so that
  // the caller may take the items after it first. False with fewer than two
  // workers.
  bool pending_first(std::size_t i) {
    if (threads_.empty() || claimed_first_.empty() || !claimed_first_[i]) return false;
    MutexLock lock(mutex_);
    return !results_[i];
  }

 private:
  // Items a worker claims at once: fewer lock round trips per item.
  static constexpr std::size_t BLOCK = 8;

  // The items a worker claims next: BLOCK, or fewer once fewer than two
  // blocks a worker are left, down to one, so that the last items are
  // shared out among the workers instead of one worker computing a whole
  // block of them while the others have run out of items.
  std::size_t block_size() const REQUIRES(mutex_) {
    return std::clamp<std::size_t>((count_ - next_) / (2 * workers_), 1, BLOCK);
  }

  // Whether an item of `weight` fits beside the items of first_ being computed.
  bool first_fits(std::size_t weight) const REQUIRES(mutex_) {
    return first_running_ == 0 || (weight <= first_budget_ && first_weight_ <= first_budget_ - weight);
  }

  // The place in first_ of the item a worker may start now, if any: the
  // next in order when it fits, else, while an item started in order is
  // being computed, the first later one that fits beside it.
  std::optional<std::size_t> first_free() REQUIRES(mutex_) {
    while (next_first_ < first_.size() && first_started_[next_first_]) ++next_first_;
    if (next_first_ == first_.size()) return std::nullopt;
    if (first_fits(first_[next_first_].weight)) return next_first_;
    if (in_order_running_ == 0) return std::nullopt;
    for (std::size_t k = next_first_ + 1; k < first_.size(); ++k) {
      if (!first_started_[k] && first_fits(first_[k].weight)) return k;
    }
    return std::nullopt;
  }

  void run() {
    const Work work = make_work_();
    std::vector<std::unique_ptr<T>> outs;
    while (true) {
      std::size_t first, last;
      std::optional<First> early;
      bool in_order = false;
      {
        UniqueLock lock(mutex_);
        std::optional<std::size_t> free;
        while (!stop_ && !(free = first_free()) && !(next_ < count_ && next_ < taken_ + window_))
          more_.wait(lock.native());
        if (stop_) return;
        if (free) {
          early = first_[*free];
          first_started_[*free] = true;
          in_order = *free == next_first_;
          if (in_order) ++in_order_running_;
          ++first_running_;
          first_weight_ += early->weight;
        } else {
          first = next_;
          last = std::min({count_, first + block_size(), taken_ + window_});
          next_ = last;
        }
      }
      if (early) {
        auto out = std::make_unique<T>(work(early->item));
        {
          MutexLock lock(mutex_);
          results_[early->item] = std::move(out);
          done_first_.push_back(early->item);
          --first_running_;
          first_weight_ -= early->weight;
          if (in_order) --in_order_running_;
        }
        done_.notify_all();
        // The room it leaves may let in more than one waiting worker.
        more_.notify_all();
        continue;
      }
      // Items of `first` in the block are another worker's.
      auto mine = [&](std::size_t i) { return claimed_first_.empty() || !claimed_first_[i]; };
      outs.clear();
      for (std::size_t i = first; i < last; ++i) {
        if (mine(i)) outs.push_back(std::make_unique<T>(work(i)));
      }
      {
        MutexLock lock(mutex_);
        std::size_t k = 0;
        for (std::size_t i = first; i < last; ++i) {
          if (mine(i)) results_[i] = std::move(outs[k++]);
        }
      }
      done_.notify_all();
    }
  }

  const std::size_t count_;
  const std::size_t workers_;
  const std::size_t window_;
  const std::size_t first_budget_;
  const std::function<Work()> make_work_;
  Work inline_work_;  // with fewer than two workers: the caller's
  // By item, each result on the heap of its own: most of the run's items
  // are never held at once, and a null slot costs a pointer.
  std::vector<std::unique_ptr<T>> results_ GUARDED_BY(mutex_);
  std::vector<First> first_;         // set before the workers start
  std::vector<bool> claimed_first_;  // by item: named in first_ (empty when first_ is)
  std::vector<bool> first_started_ GUARDED_BY(mutex_);  // by place in first_
  std::size_t next_first_ GUARDED_BY(mutex_) = 0;       // the first not started
  std::size_t first_running_ GUARDED_BY(mutex_) = 0;    // items of first_ being computed
  std::size_t first_weight_ GUARDED_BY(mutex_) = 0;     // and their weights
  std::size_t in_order_running_ GUARDED_BY(mutex_) = 0;  // of them, started as the next in order
  std::vector<std::size_t> done_first_ GUARDED_BY(mutex_);  // items of first_ as they were done
  std::size_t offered_first_ GUARDED_BY(mutex_) = 0;       // of them, offered by wait_or_early
  std::vector<std::thread> threads_;
  Mutex mutex_;
  std::condition_variable more_;
  std::condition_variable done_;
  std::size_t next_ GUARDED_BY(mutex_) = 0;
  std::size_t taken_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
};

}  // namespace trevik::common
