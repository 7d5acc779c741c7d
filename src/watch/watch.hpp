// Building blocks of the watch command: the rule that drops change events
// under vendor, version-control and build-output directories, and the
// debouncer that turns a burst of events into one reindex once the
// repository has been quiet for a set time.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/thread_annotations.hpp"

namespace trevik::watch {

namespace detail {
// Directory names whose events the watch command drops (exact,
// case-sensitive, matched against single path components). Separate from
// the configuration's IGNORED_DIRS.
inline const std::set<std::string, std::less<>> IGNORED_PATH_PARTS = {
    ".git",        "node_modules", ".venv",       "__pycache__",  "dist",       "build",
    ".scip-cache", ".build",       "DerivedData", ".index-store", "IndexStore", ".swiftpm",
};
}  // namespace detail

// True when any "/"-separated component of `path` (nothing normalised) is one
// of the ignored names.
bool should_ignore_path(std::string_view path);

// The system's monotonic clock, in seconds.
double monotonic_seconds();

struct DebouncerOptions {
  // The time source in seconds; empty: monotonic_seconds.
  std::function<double()> clock;
};

// Fires `on_fire` at most once per burst of notifications, from poll(), once
// `delay_seconds` have passed since the burst's latest notify(). A burst is
// identified by the time of its latest notification. It owns no thread or
// timer and never sleeps: the caller polls. notify() may run on one thread
// while poll() (and so the callback) runs on another; the callback runs with
// no lock held, and a notification during it starts a new burst.
class Debouncer {
 public:
  Debouncer(double delay_seconds, std::function<void()> on_fire, DebouncerOptions options = {});

  // Records the current clock reading as the latest notification.
  void notify();
  // Runs on_fire and returns true when the current burst has been quiet for
  // the delay and has not fired yet; false otherwise. The burst is marked
  // fired before the callback runs, so a callback that raises is not retried.
  bool poll();

 private:
  double delay_;
  std::function<void()> on_fire_;
  std::function<double()> clock_;
  common::Mutex mutex_;
  std::optional<double> last_notify_ GUARDED_BY(mutex_);
  std::optional<double> fired_for_ GUARDED_BY(mutex_);
};

}  // namespace trevik::watch
