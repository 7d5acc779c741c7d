// Work on a range split over threads: consecutive slices, one thread each.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace trevik::zoekt {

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

}  // namespace trevik::zoekt
