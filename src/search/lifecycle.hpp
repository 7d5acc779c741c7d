// The lifecycle of the zoekt web server: ZoektLifecycle starts
// `zoekt-webserver` lazily on 127.0.0.1, finds a server that another process
// of the system started through the pid file in the data directory, proves
// it is this data directory's and healthy, and stops the child it started
// itself.
//
// Files: <data_dir>/zoekt-webserver.pid holds the pid (decimal, no newline)
// of a healthy server that some process started; it is written to a
// temporary name and renamed, and removed only by the process whose child
// it names. <data_dir>/zoekt-webserver.log collects every child's stderr
// (appended, never truncated).
//
// Identity: a server is this data directory's only when its process runs
// with "-index <index_dir>" and listens on the port (its arguments say
// "-listen ...:<port>", or it is the process that holds the port's listening
// socket). A pid file naming anything else (a pid reused after a crash or a
// reboot) counts as no pid file, and a server of another folder on the port
// is never used: ensure_running raises instead. The port itself is chosen
// per data directory by default (default_port(data_dir)).
//
// Ownership: a child belongs to the instance that started it. The instance
// stops it in stop(), in its destructor, and, for an instance still alive at
// normal process exit, through one process-wide exit hook that stops every
// child started in the process; the child also gets the parent-death signal
// (common/process.hpp), so it never outlives a starter killed outright. A pid
// read from the pid file is never signalled (only probed with signal 0). An
// instance never starts a second child while its first still runs.
//
// Races: when several processes start at once, one child wins the port and
// the others exit; their starters keep probing until the health time-out and
// use the winner once its starter has recorded it. A server of this data
// directory that holds the port with no pid file naming it (its starter died
// before recording it) is adopted: its pid is recorded and it is used.
//
// Threads: every operation may run on any thread; ensure_running and stop
// are serialised by the instance's mutex, base_url_if_running takes none.
// The wait for a new server honours the process's interrupt facility
// (common::Interrupted).
//
// Errors: ZoektUnavailableError when no healthy server can be had (a port
// outside 1-65535, a health time-out, a child that exited at once while
// nothing held the port, the port held by another program); the process
// runner's ProcessStartError when the executable cannot start;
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

#include "common/thread_annotations.hpp"
#include "search/zoekt_client.hpp"

namespace trevik::search {

inline constexpr std::int64_t DEFAULT_ZOEKT_PORT = 6070;
// Data directories spread over the ports DEFAULT_ZOEKT_PORT up to
// DEFAULT_ZOEKT_PORT + DATA_DIR_PORTS - 1.
inline constexpr std::int64_t DATA_DIR_PORTS = 1000;

// TREVIK_ZOEKT_PORT as a base-10 integer (blanks around it allowed, no range
// check); 6070 when unset, empty or not an integer.
std::int64_t default_port();
// The port of a data directory's server: TREVIK_ZOEKT_PORT when it is set
// to an integer, else a port of its own, 6070 plus a hash of the folder's
// absolute path modulo DATA_DIR_PORTS, so that two data directories on one
// machine run servers of their own side by side.
std::int64_t default_port(const std::filesystem::path& data_dir);
// That port of a data directory alone (TREVIK_ZOEKT_PORT not consulted).
std::int64_t data_dir_port(const std::filesystem::path& data_dir);

struct ZoektLifecycleOptions {
  // The port to serve on (0 included); none: default_port(data_dir).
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
  // The base URL when the pid file names a live server of this data
  // directory on the port and /healthz answers 200; none otherwise. Never
  // starts a server and never writes.
  std::optional<std::string> base_url_if_running() const;
  // The base URL of a healthy server of this data directory: the recorded
  // one, the own child once healthy (the pid file is then written), a
  // sibling process's server that won the port, or an unrecorded one that
  // holds it (adopted). Raises ZoektUnavailableError with "<argv> did not
  // become healthy within <t>s", "<argv> exited immediately with code <c>
  // (port <p>; log: <path>)" plus the log's tail, or "port <p> is held by
  // ..." for a server that is not this data directory's.
  std::string ensure_running();
  // Stops the own child if it still runs (SIGTERM, SIGKILL after 5 s) and
  // removes the pid file when it holds that child's pid; forgets the child.
  void stop();

 private:
  friend std::optional<int> detail::own_pid(const ZoektLifecycle& lifecycle);
  std::string wait_until_healthy(const std::shared_ptr<detail::ServerChild>& child, bool fresh)
      REQUIRES(mutex_);
  std::optional<std::string> sibling_or_adopted(int child_pid, int exit_code);
  [[noreturn]] void raise_exited(int exit_code) const;
  bool recorded_server_is_ours() const;
  bool is_healthy() const;

  std::filesystem::path index_dir_;
  std::filesystem::path pidfile_;
  std::filesystem::path log_path_;
  std::int64_t port_;
  std::vector<std::string> argv_prefix_;
  double health_timeout_seconds_;
  mutable common::Mutex mutex_;
  std::shared_ptr<detail::ServerChild> own_ GUARDED_BY(mutex_);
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
// The argument vector of a running process from /proc; empty when it cannot
// be read (gone, another user's).
std::vector<std::string> process_argv(int pid);
// Whether `pid` runs a server of `index_dir`: its arguments hold "-index"
// followed by exactly that folder and, when `port` is given, "-listen"
// followed by an address ending in ":<port>".
bool serves_index(int pid, const std::filesystem::path& index_dir, std::optional<std::int64_t> port);
// Who listens on a TCP port of the loopback or of every address.
struct PortHolder {
  bool listening = false;
  std::optional<int> pid{};  // none when not listening or the owner is not visible
};
PortHolder port_holder(std::int64_t port);
// The last `limit` characters of the log, decoded with U+FFFD; only the end
// of the file is read. "" on any OS error.
std::string stderr_tail(const std::filesystem::path& log_path, std::size_t limit = STDERR_TAIL_CHARS);
}  // namespace detail

}  // namespace trevik::search
