// The per-slug build lock: an exclusive, non-blocking advisory lock (flock) on
// the slug's lock file. It is the only exclusion between processes, and a held
// lock means a live process is indexing (or forgetting) the slug. The kernel
// drops it when the holder closes the file or dies, so there is no stale-lock
// state. While held, the file holds the holder's process id (decimal digits,
// no newline) for reporting; after release the last pid simply stays. The
// lock file is never removed: a process that opened it but has not locked it
// yet would otherwise lock an orphaned file while another locks a new one.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "jobs/options.hpp"

namespace trevik::jobs {

// Another process (or another open of the lock file) already holds the
// slug's lock. Carries the failed lock attempt's OS error as its cause.
TREVIK_DEFINE_ERROR(BuildLockHeld, common::Error);

// What a probe of the lock found.
struct LockProbe {
  bool held = false;
  // The pid read from the lock file; only when held and the content parses.
  // For reporting only: nobody checks that the process is alive.
  std::optional<long long> pid;

  bool operator==(const LockProbe&) const = default;
};

// A held build lock; destroying (or moving away from) it closes the lock
// file, which releases the lock.
class [[nodiscard]] BuildLock {
 public:
  BuildLock(BuildLock&&) noexcept = default;
  BuildLock& operator=(BuildLock&&) noexcept = default;

 private:
  friend BuildLock build_lock(std::string_view slug, const RootOption& options);
  explicit BuildLock(common::Fd fd) : fd_(std::move(fd)) {}
  common::Fd fd_;
};

// Takes the slug's build lock and returns its guard: the lock is held until
// the guard goes away, on every exit path of the caller's scope. Creates the
// lock file (mode 644) and its missing directories, and writes the current
// pid into it. Raises BuildLockHeld at once when the lock is held (the file
// is then left untouched), and common::OSError when the directory cannot be
// made or the file cannot be opened, truncated or written.
BuildLock build_lock(std::string_view slug, const RootOption& options = {});

// Whether the slug's lock is held, and by which pid. Never blocks, never
// creates the file or its directory, and reports "not held" when the file is
// missing or cannot be opened. It takes the lock for one lock-and-unlock
// pair, so an acquisition in that instant fails as if a run held it.
LockProbe lock_state(std::string_view slug, const RootOption& options = {});

namespace detail {
// The pid in an open lock file: the first 32 bytes, strict UTF-8, stripped,
// as a decimal integer with an optional sign. None for anything else
// (unreadable, undecodable, empty, non-numeric, out of range).
std::optional<long long> read_pid(int fd);
}  // namespace detail

}  // namespace trevik::jobs
