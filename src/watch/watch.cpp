/*
 * Filters paths by component and turns bursts of notifications into single callbacks: notify()
 * stamps the clock under the lock, and poll() compares that stamp with the delay and with the last
 * burst fired.
 */
#include "watch/watch.hpp"

#include <chrono>
#include <utility>

namespace trevik::watch {

bool should_ignore_path(std::string_view path) {
  for (;;) {
    const auto slash = path.find('/');
    // With no slash left, substr takes the whole remainder, so the last component is tested before
    // the loop ends.
    if (detail::IGNORED_PATH_PARTS.contains(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Debouncer::Debouncer(double delay_seconds, std::function<void()> on_fire, DebouncerOptions options)
    : delay_(delay_seconds),
      on_fire_(std::move(on_fire)),
      clock_(options.clock ? std::move(options.clock) : monotonic_seconds) {}

void Debouncer::notify() {
  common::MutexLock lock(mutex_);
  last_notify_ = clock_();
}

bool Debouncer::poll() {
  {
    common::MutexLock lock(mutex_);
    if (!last_notify_ || last_notify_ == fired_for_) return false;
    if (clock_() - *last_notify_ < delay_) return false;
    fired_for_ = last_notify_;
  }
  on_fire_();
  return true;
}

}  // namespace trevik::watch
