// Child processes with an explicit argument vector (never a shell). Both
// output streams are read concurrently, so a chatty child never deadlocks.
//
// Children die with this process: every child, except one started in a
// session of its own (SpawnOptions::new_session, a detached run), gets
// SIGKILL as its parent-death signal, so not even `kill -9` of this process
// leaves a child running. (The kernel sends that signal when the thread that
// started the child ends, so all children are started by one thread that
// lives as long as the process.) A child starts with SIGPIPE and SIGXFSZ at
// their defaults, no signal blocked and no handler installed; a signal this
// process ignores stays ignored in it. Children are started without copying
// this process's page tables, so a large process starts one as fast as a
// small one.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace trevik::common {

struct RunOptions {
  std::optional<std::filesystem::path> cwd;
  // Variables set (value) or removed (nullopt) on top of the current environment.
  std::map<std::string, std::optional<std::string>> env;
  // When false, the child starts from an empty environment plus `env`.
  bool inherit_env = true;
  // Bytes written to the child's stdin (then closed); without it stdin is /dev/null.
  std::optional<std::string> stdin_data;
  // The child (and its process group) is killed after this long.
  std::optional<std::chrono::milliseconds> timeout;
  bool capture_stdout = true;  // else inherited
  bool capture_stderr = true;  // else inherited
};

struct RunResult {
  // Exit status; a child killed by a signal has minus the signal number.
  int returncode = 0;
  std::string stdout_data;
  std::string stderr_data;
  bool timed_out = false;
};

// The executable cannot be started (not found, not executable): errno_value
// tells which (ENOENT for "not found").
class ProcessStartError : public Error {
 public:
  ProcessStartError(const std::string& message, int errno_value)
      : Error(message, nullptr, "ProcessStartError"), errno_value_(errno_value) {}
  int errno_value() const noexcept { return errno_value_; }

 private:
  int errno_value_;
};

// The child ran past RunOptions::timeout and was killed; carries what it wrote.
class ProcessTimeoutError : public Error {
 public:
  ProcessTimeoutError(const std::string& message, RunResult partial)
      : Error(message, nullptr, "ProcessTimeoutError"), partial_(std::move(partial)) {}
  const RunResult& partial() const noexcept { return partial_; }

 private:
  RunResult partial_;
};

// Runs argv[0] (looked up on PATH when it has no "/") and waits for it.
// Throws ProcessStartError when it cannot start and ProcessTimeoutError on
// time-out; a non-zero exit is returned, not thrown.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;
  // As in RunOptions.
  std::map<std::string, std::optional<std::string>> env;
  bool inherit_env = true;
  // Descriptors, owned by the caller, that become the child's stdin, stdout
  // and stderr; none means /dev/null. A file given as stdin is read from its
  // current offset, which the child shares.
  std::optional<int> stdin_fd;
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
  // Start the child in a session (and process group) of its own, detached:
  // it outlives this process (no parent-death signal).
  bool new_session = false;
};

// A child running alongside the caller (a server, a detached run). Destroying
// the object neither kills nor waits for the child.
class ChildProcess {
 public:
  // Starts argv[0] as run_process does; throws ProcessStartError.
  static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const noexcept { return pid_; }
  // The exit status (minus the signal number when killed) once the child has
  // ended, else none; never blocks.
  std::optional<int> poll();
  // Waits for the child to end; none when the time-out passed first.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends a signal while the child has not been reaped; false when it was not sent.
  bool send_signal(int signal);

 private:
  int pid_ = -1;
  std::optional<int> returncode_;
};

// While one lives, every child started (by run_process or spawn) whose
// environment the caller does not give a TMPDIR gets a temporary folder of
// its own, "<root>/child-<n>", made just before it starts and named by
// TMPDIR; what a child leaves there goes with `root`. The index run points
// it into its scratch folder. Instances nest (the innermost one counts) and
// are made and destroyed on one thread; children may start on any thread.
// Starting a child raises common::OSError when its folder cannot be made.
class ChildTempRoot {
 public:
  explicit ChildTempRoot(const std::filesystem::path& root);
  ~ChildTempRoot();
  ChildTempRoot(const ChildTempRoot&) = delete;
  ChildTempRoot& operator=(const ChildTempRoot&) = delete;

  // Children started from now on no longer get a folder under `root` (the
  // outer instance's rule holds again), so `root` can be removed; a child
  // that got one before keeps it. Called once, on the thread that made it.
  void release();

 private:
  std::optional<std::filesystem::path> previous_;
  bool released_ = false;
};

// Full path of an executable found on PATH, or none.
std::optional<std::filesystem::path> which(const std::string& name);

}  // namespace trevik::common
