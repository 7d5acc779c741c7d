// Launch records: written by a process right before it starts a detached
// index child, so that the window between the child's start and its taking
// the build lock is visible. One record per slug, written once (atomically,
// through a unique temporary file and a rename) and never changed; a later
// spawn replaces it whole. Content, one line, pure ASCII:
//   {"started_at": "2026-12-14T05:06:07.123456+00:00", "log": "/path/to.log"}
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "jobs/options.hpp"

namespace trevik::jobs {

struct LaunchRecord {
  // When the spawner was about to start the child; UTC with its offset when
  // this system wrote it (a hand-written record may carry no offset).
  common::DateTime started_at;
  // The child's index log path, as the spawner gave it.
  std::string log;

  bool operator==(const LaunchRecord&) const = default;
};

// Writes the slug's record, stamped with the current UTC time, creating its
// directory when missing. Every failure is raised; a failed write or rename
// leaves no temporary file. Call it before starting the child.
void write_launch_record(std::string_view slug, const std::filesystem::path& log_path,
                         const RootOption& options = {});

// The slug's record, or none when it is missing or unreadable (OS errors,
// invalid UTF-8 or JSON, a member missing or of the wrong type, a start time
// that is not an ISO-8601 date-time, an invalid slug).
std::optional<LaunchRecord> read_launch_record(std::string_view slug, const RootOption& options = {});

// Removes the slug's launch record and index log, best effort: missing files
// and removal errors are ignored. Never touches the build lock's file.
void clear_job_files(std::string_view slug, const RootOption& options = {});

}  // namespace trevik::jobs
