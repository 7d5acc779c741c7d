// Whether an index run of a repository is in flight, and in which phase,
// derived in a fixed order from the build lock, the launch record, the
// handle of the child the caller started, and the registry row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "interfaces/configuration.hpp"

namespace trevik::jobs {

struct JobState {
  // "running", "starting", "failed-at-startup" or "abandoned".
  std::string state;
  std::optional<long long> pid;
  // The child's exit status, when its handle reported one.
  std::optional<int> exit_code;
  // The run's index log.
  std::optional<std::string> log;

  bool operator==(const JobState&) const = default;
};

// What job_state needs of a child-process handle. Polling reaps the child, so
// only the process that started it can offer it, unreaped.
class Reapable {
 public:
  virtual ~Reapable() = default;
  virtual int pid() const = 0;
  // None while the child runs; its exit status once it has ended.
  virtual std::optional<int> poll() = 0;
};

// A Reapable over any handle with pid() and poll() (common::ChildProcess).
template <class Handle>
class ReapableHandle final : public Reapable {
 public:
  explicit ReapableHandle(Handle& handle) : handle_(handle) {}
  int pid() const override { return handle_.pid(); }
  std::optional<int> poll() override { return handle_.poll(); }

 private:
  Handle& handle_;
};

// Age at which a current launch record with no child handle stops counting as
// "starting" and counts as "failed-at-startup".
inline constexpr int STARTUP_GRACE_SECONDS = 120;

struct JobStateOptions {
  // The caller's judgement that the repository is indexed.
  bool indexed = false;
  // The registry row's status; none when there is no row.
  std::optional<std::string> registry_status;
  // The registry row's last_indexed time.
  std::optional<common::TimePoint> registry_updated_at;
  // The child the caller started for this slug, unreaped; may be polled.
  Reapable* child = nullptr;
  configuration::OptionalRoot root;
  // The current time for the age rule; none: the UTC clock, read only then.
  std::optional<common::TimePoint> now;
};

// The first matching rule gives the state:
//  - the lock is held                -> "running", with the lock file's pid
//  - a current record and a child    -> "starting" while the child runs,
//                                       "failed-at-startup" once it has ended
//  - a current record and no child  -> "starting" while the record is younger
//                                       than STARTUP_GRACE_SECONDS, then
//                                       "failed-at-startup"
//  - the caller judges it indexed    -> none
//  - registry status "indexing"      -> "abandoned"
//  - anything else ("failed", ...)   -> none
// A record is current when registry_updated_at is none or strictly earlier
// than its started_at; a started_at without an offset is taken as UTC.
std::optional<JobState> job_state(std::string_view slug, const JobStateOptions& options);

}  // namespace trevik::jobs
