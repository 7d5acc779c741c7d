// The lifecycle of the zoekt web server: ZoektLifecycle starts
// `zoekt-webserver` lazily on 127.0.0.1, finds a server that another process
// of the system started through the pid file in the data directory, proves
// it healthy through /healthz, and stops the child it started itself.
//
// Files: <data_dir>/zoekt-webserver.pid holds the pid (decimal, no newline)
// of a healthy server that some process started; it is written to a
// temporary name and renamed, and removed only by the process whose child
// it names. <data_dir>/zoekt-webserver.log collects every child's stderr
// (appended, never truncated).
//
// Ownership: a child belongs to the instance that started it. The instance
// stops it in stop(), in its destructor, and, for an instance still alive at
// normal process exit, through one process-wide exit hook that stops every
// child started in the process. A pid read from the pid file is never
// signalled (only probed with signal 0). An instance never starts a second
// child while its first still runs.
//
// Threads: every operation may run on any thread; ensure_running and stop
// are serialised by the instance's mutex, base_url_if_running takes none.
//
// Errors: ZoektUnavailableError when no healthy server can be had (a port
// outside 1-65535, a health time-out, a child that exited at once); the
// process runner's ProcessStartError when the executable cannot start;
// common::OSError when the pid file cannot be read for another reason than
// its content, or the data directory, log or pid file cannot be written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "search/zoekt_client.hpp"

namespace trevik::search {

inline constexpr std::int64_t DEFAULT_ZOEKT_PORT = 6070;

// TREVIK_ZOEKT_PORT as a base-10 integer (blanks around it allowed, no range
// check); 6070 when unset, empty or not an integer.
std::int64_t default_port();

struct ZoektLifecycleOptions {
  // The port to serve on (0 included); none: default_port().
  std::optional<std::int64_t> port{};
  // The executable and any leading arguments (an interpreter and a script);
  // empty: TREVIK_ZOEKT_BIN as one path when set, else "zoekt-webserver",
  // looked up on PATH when it has no directory part.
  std::vector<std::string> binary{};
  double health_timeout_seconds = 5.0;
};

class ZoektLifecycle;
namespace detail {
struct ServerChild;
// The pid of the instance's own child, or none (for tests).
std::optional<int> own_pid(const ZoektLifecycle& lifecycle);
}  // namespace detail

class ZoektLifecycle {
 public:
  // Reads the environment for the defaults; touches no file, starts nothing.
  ZoektLifecycle(std::filesystem::path index_dir, std::filesystem::path data_dir,
                 ZoektLifecycleOptions options = {});
  // Stops the own child, as stop() does.
  ~ZoektLifecycle();
  ZoektLifecycle(const ZoektLifecycle&) = delete;
  ZoektLifecycle& operator=(const ZoektLifecycle&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  // The base URL when the pid file names a live process and /healthz answers
  // 200; none otherwise. Never starts a server and never writes.
  std::optional<std::string> base_url_if_running() const;
  // The base URL of a healthy server: the recorded one, the own child once
  // healthy (the pid file is then written), or a sibling process's server
  // that won the port. Raises ZoektUnavailableError with "<argv> did not
  // become healthy within <t>s" or "<argv> exited immediately with code <c>
  // (port <p>; log: <path>)" plus the log's tail.
  std::string ensure_running();
  // Stops the own child if it still runs (SIGTERM, SIGKILL after 5 s) and
  // removes the pid file when it holds that child's pid; forgets the child.
  void stop();

 private:
  friend std::optional<int> detail::own_pid(const ZoektLifecycle& lifecycle);
  std::string wait_until_healthy(const std::shared_ptr<detail::ServerChild>& child, bool fresh);
  std::string adopt_sibling_or_raise(int child_pid, int exit_code);
  bool is_healthy() const;

  std::filesystem::path index_dir_;
  std::filesystem::path pidfile_;
  std::filesystem::path log_path_;
  std::int64_t port_;
  std::vector<std::string> argv_prefix_;
  double health_timeout_seconds_;
  mutable std::mutex mutex_;
  std::shared_ptr<detail::ServerChild> own_;
};

namespace detail {
inline constexpr double SPAWN_SETTLE_SECONDS = 2.0;
inline constexpr double STOP_GRACE_SECONDS = 5.0;
inline constexpr double HEALTH_PROBE_TIMEOUT_SECONDS = 1.0;
inline constexpr double HEALTH_POLL_SECONDS = 0.1;
inline constexpr std::size_t STDERR_TAIL_CHARS = 2000;

// The pid recorded in a pid file: the text, blanks trimmed, as a base-10
// integer with an optional sign; none for a missing file, non-UTF-8 bytes,
// anything else than an integer, and a pid below 1 or beyond a pid's range.
// Other read failures raise common::OSError.
std::optional<int> read_pidfile(const std::filesystem::path& pidfile);
// True when signal 0 reaches `pid`.
bool pid_alive(int pid);
// The last `limit` characters of the log, decoded with U+FFFD; only the end
// of the file is read. "" on any OS error.
std::string stderr_tail(const std::filesystem::path& log_path, std::size_t limit = STDERR_TAIL_CHARS);
}  // namespace detail

}  // namespace trevik::search
