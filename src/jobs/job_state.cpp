/*
 * Derives the state of a slug's index run by falling through from the strongest evidence to the
 * weakest: the lock probe, then the launch record with the child handle or the clock, then the
 * registry values the caller passed in.
 */
#include "jobs/job_state.hpp"

#include <chrono>

#include "jobs/build_lock.hpp"
#include "jobs/launch_record.hpp"

namespace trevik::jobs {

std::optional<JobState> job_state(std::string_view slug, const JobStateOptions& options) {
  const RootOption root{.root = options.root};
  const auto configured_log = [&] { return configuration::index_log(slug, options.root).string(); };

  const LockProbe probe = lock_state(slug, root);
  if (probe.held) return JobState{.state = "running", .pid = probe.pid, .log = configured_log()};

  const auto record = read_launch_record(slug, root);
  // A record that is no longer current still supplies the log path for "abandoned" below.
  const std::string log = record ? record->log : configured_log();
  const bool current =
      record && (!options.registry_updated_at || record->started_at.utc() > *options.registry_updated_at);

  if (current) {
    if (options.child != nullptr) {
      const auto status = options.child->poll();
      return JobState{.state = status ? "failed-at-startup" : "starting",
                      .pid = options.child->pid(),
                      .exit_code = status,
                      .log = log};
    }
    const common::TimePoint now = options.now ? *options.now : common::now_utc();
    const auto age = now - record->started_at.utc();
    // An age of 119 s gives "starting" and exactly 120 s "failed-at-startup"; a start time ahead
    // of the clock gives a negative age, so "starting".
    const bool young = age < std::chrono::seconds(STARTUP_GRACE_SECONDS);
    return JobState{.state = young ? "starting" : "failed-at-startup", .log = log};
  }

  // Tested after the record, so a launch newer than the registry row is reported even for an
  // indexed repository.
  if (options.indexed) return std::nullopt;
  if (options.registry_status == "indexing") return JobState{.state = "abandoned", .log = log};
  // "failed" and everything else: nothing in flight.
  return std::nullopt;
}

}  // namespace trevik::jobs
