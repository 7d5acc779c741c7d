// Work on a range split over threads, and how many threads to use for it.
//
// Threads: run_slices starts its own threads and joins them all before it
// returns; `work` must be safe to call on several threads at once for
// disjoint slices. Errors: the first slice's error is rethrown once every
// slice has ended.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace trevik::common {

// Default upper bound of worker threads for one task.
inline constexpr std::size_t MAX_WORKERS = 8;

// Threads for `tasks` units of work when one thread should have at least
// `per_worker` of them: at least 1, at most the hardware threads and
// `max_workers`.
inline std::size_t worker_count(std::size_t tasks, std::size_t per_worker = 1,
                                std::size_t max_workers = MAX_WORKERS) {
  const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t wanted = (tasks + per_worker - 1) / std::max<std::size_t>(per_worker, 1);
  return std::max<std::size_t>(1, std::min({hardware, max_workers, wanted}));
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

}  // namespace trevik::common
