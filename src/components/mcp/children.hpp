// Index children this process started, by slug: each is reaped by a waiter
// thread as soon as it ends (no zombie outlives its child), and its handle
// answers the run-state derivation with the recorded exit status. Internal
// to the MCP component. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/thread_annotations.hpp"
#include "interfaces/registry.hpp"
#include "jobs/job_state.hpp"

namespace trevik::mcp::detail {

class SpawnedChild final : public jobs::Reapable {
 public:
  // Takes the child over and starts the thread that waits for it.
  static std::shared_ptr<SpawnedChild> watch(common::ChildProcess child);

  int pid() const override { return pid_; }
  // None while the child runs; its exit status (minus the signal number when
  // killed) once it has ended.
  std::optional<int> poll() override;

 private:
  explicit SpawnedChild(int pid) : pid_(pid) {}
  int pid_;
  common::Mutex mutex_;
  std::optional<int> status_ GUARDED_BY(mutex_);
};

// The last child started for `slug`, or null.
std::shared_ptr<SpawnedChild> child_of(std::string_view slug);
// Records `child` as the slug's latest child (replacing an earlier one).
void remember_child(std::string_view slug, std::shared_ptr<SpawnedChild> child);

// The data directory's registry database, when it exists.
std::optional<std::filesystem::path> existing_registry();
// The slug's registry row; none when the registry database or the row is
// missing.
std::optional<registry::RegisteredRepo> registry_row(std::string_view slug);

// The registered slugs in name order (none without a registry database).
std::vector<std::string> registered_slugs();
// "unknown repository 'x'; registered: a, b" (or that none is registered).
std::string unknown_repo_message(std::string_view slug);
// What to pass for a repository named `name`, which is no slug: the slug
// registered for the working copy at that path, the registered slug that
// the name spells under the slug rule (CmdDoc for cmddoc), else the list of
// registered slugs.
std::string misnamed_repo_hint(std::string_view name);
// What to say of a slug whose index run is starting or running: that
// nothing of it is published until the run ends; none when no run is.
std::optional<std::string> run_in_flight_note(std::string_view slug);
// "repository 'x' is not indexed yet; " + `note`.
std::string not_indexed_yet(std::string_view slug, const std::string& note);
// Refuses (ToolError, with unknown_repo_message, or not_indexed_yet while a
// run of it starts) a slug that has neither a registry row nor a published
// snapshot; InvalidValueError for a name that
// is no slug.
void require_known_repo(const std::string& slug);

}  // namespace trevik::mcp::detail
