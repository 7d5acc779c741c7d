#include "search/lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "common/fd.hpp"
#include "common/interrupt.hpp"
#include "common/file_io.hpp"
#include "common/json_writer.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace trevik::search {

namespace detail {

// A child started by some instance. The instance and the process-wide exit
// registry share it; its mutex serialises every use of the process handle.
struct ServerChild {
  common::Mutex mutex;
  common::ChildProcess process GUARDED_BY(mutex);
  std::filesystem::path pidfile;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::ServerChild;

constexpr const char* PIDFILE_NAME = "zoekt-webserver.pid";
constexpr const char* LOG_NAME = "zoekt-webserver.log";
// A pid file longer than this holds no pid.
constexpr std::size_t PIDFILE_READ_LIMIT = 64;
// Time left for the kernel to reap a child after SIGKILL.
constexpr auto KILL_REAP_WAIT = std::chrono::seconds(2);

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

bool port_in_range(std::int64_t port) { return port >= 1 && port <= 65535; }

// The children started in this process that may still run, stopped by one
// exit hook. Never destroyed, so the hook can run after static destructors.
class ExitRegistry {
 public:
  static ExitRegistry& instance() {
    static ExitRegistry* registry = new ExitRegistry;
    return *registry;
  }

  void add(const std::shared_ptr<ServerChild>& child) {
    common::MutexLock guard(mutex_);
    if (!hooked_) {
      std::atexit([] { ExitRegistry::instance().stop_all(); });
      hooked_ = true;
    }
    children_.push_back(child);
  }

  void remove(const std::shared_ptr<ServerChild>& child) {
    common::MutexLock guard(mutex_);
    std::erase(children_, child);
  }

  void stop_all();

 private:
  common::Mutex mutex_;
  bool hooked_ GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<ServerChild>> children_ GUARDED_BY(mutex_);
};

// Stops the child if it still runs: SIGTERM, SIGKILL after the grace
// period; then removes the pid file when it names this child.
void stop_child(ServerChild& child) {
  common::MutexLock guard(child.mutex);
  if (child.process.poll()) return;
  child.process.send_signal(SIGTERM);
  if (!child.process.wait(millis(detail::STOP_GRACE_SECONDS))) {
    child.process.send_signal(SIGKILL);
    child.process.wait(KILL_REAP_WAIT);
  }
  try {
    if (detail::read_pidfile(child.pidfile) == child.process.pid()) {
      std::filesystem::path pidfile = child.pidfile;
      ::unlink(pidfile.c_str());
    }
  } catch (const common::Error&) {
    // An unreadable pid file is not ours to remove.
  }
}

void ExitRegistry::stop_all() {
  std::vector<std::shared_ptr<ServerChild>> children;
  {
    common::MutexLock guard(mutex_);
    children.swap(children_);
  }
  for (const auto& child : children) stop_child(*child);
}

std::optional<int> poll_child(ServerChild& child) {
  common::MutexLock guard(child.mutex);
  return child.process.poll();
}

int pid_of(ServerChild& child) {
  common::MutexLock guard(child.mutex);
  return child.process.pid();
}

std::string joined(const std::vector<std::string>& argv) { return common::join(argv, " "); }

}  // namespace

namespace detail {

std::optional<int> read_pidfile(const std::filesystem::path& pidfile) {
  std::string bytes;
  const int error = common::read_file(pidfile, bytes, {.limit = PIDFILE_READ_LIMIT + 1});
  if (error == ENOENT) return std::nullopt;
  if (error != 0) throw common::os_error(error, pidfile);
  if (bytes.size() > PIDFILE_READ_LIMIT || !common::is_valid_utf8(bytes)) return std::nullopt;
  // kill() with 0 or a negative pid reaches process groups: never a pid.
  const std::optional<std::int64_t> pid = common::parse_int(bytes);
  if (!pid || *pid < 1 || *pid > INT_MAX) return std::nullopt;
  return static_cast<int>(*pid);
}

bool pid_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string stderr_tail(const std::filesystem::path& log_path, std::size_t limit) {
  common::Fd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return "";
  // A character takes at most four bytes; the first few bytes of the window
  // may start inside one, which changes nothing past them.
  const off_t window = static_cast<off_t>(limit) * 4 + 4;
  off_t offset = st.st_size > window ? st.st_size - window : 0;
  std::string bytes(static_cast<std::size_t>(st.st_size - offset), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd.get(), bytes.data() + got, bytes.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::size_t start = 0;
  if (offset > 0) {
    while (start < bytes.size() && start < 4 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80)
      ++start;
  }
  const std::string text = common::decode_utf8_replace(std::string_view(bytes).substr(start));
  const std::size_t count = common::count_code_points(text);
  if (count <= limit) return text;
  return common::slice_code_points(text, static_cast<long long>(count - limit),
                                   static_cast<long long>(count));
}

std::vector<std::string> process_argv(int pid) {
  std::string bytes;
  if (pid < 1 || common::read_file("/proc/" + std::to_string(pid) + "/cmdline", bytes) != 0) return {};
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    argv.push_back(bytes.substr(start, end - start));
  }
  if (start < bytes.size()) argv.push_back(bytes.substr(start));
  return argv;
}

bool serves_index(int pid, const std::filesystem::path& index_dir, std::optional<std::int64_t> port) {
  const std::vector<std::string> argv = process_argv(pid);
  bool index_matches = false;
  bool port_matches = !port;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-index") index_matches = argv[i + 1] == index_dir.string();
    if (argv[i] == "-listen" && port) port_matches = argv[i + 1].ends_with(":" + std::to_string(*port));
  }
  return index_matches && port_matches;
}

PortHolder port_holder(std::int64_t port) {
  // The inodes of the sockets listening on the port of the loopback or of
  // every address, IPv4 and IPv6 (state 0A is LISTEN).
  std::vector<std::string> inodes;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04llX", static_cast<unsigned long long>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    if (common::read_file(table, text) != 0) continue;
    for (const std::string& line : common::split(text, "\n")) {
      std::istringstream words(line);
      const std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                            std::istream_iterator<std::string>()};
      if (fields.size() < 10 || fields[3] != "0A") continue;
      const std::string& local = fields[1];
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
      const std::string address = local.substr(0, colon);
      if (address == "0100007F" || address.find_first_not_of('0') == std::string::npos ||
          address == "00000000000000000000000001000000") {
        inodes.push_back("socket:[" + fields[9] + "]");
      }
    }
  }
  PortHolder holder;
  holder.listening = !inodes.empty();
  if (!holder.listening) return holder;
  std::error_code ec;
  for (std::filesystem::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (std::filesystem::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
      if (!link_ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
        holder.pid = std::stoi(name);
        return holder;
      }
    }
  }
  return holder;
}

std::optional<int> own_pid(const ZoektLifecycle& lifecycle) {
  common::MutexLock guard(lifecycle.mutex_);
  if (!lifecycle.own_) return std::nullopt;
  common::MutexLock child_guard(lifecycle.own_->mutex);
  return lifecycle.own_->process.pid();
}

}  // namespace detail

std::int64_t default_port() {
  const char* value = std::getenv("TREVIK_ZOEKT_PORT");
  if (!value || !*value) return DEFAULT_ZOEKT_PORT;
  return common::parse_int(value).value_or(DEFAULT_ZOEKT_PORT);
}

std::int64_t data_dir_port(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(data_dir, ec);
  if (ec) absolute = data_dir;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  absolute = (ec ? absolute : resolved).lexically_normal();
  if (!absolute.has_filename() && absolute.has_parent_path()) absolute = absolute.parent_path();
  // FNV-1a of the folder's absolute path.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : absolute.native()) hash = (hash ^ c) * 1099511628211ULL;
  return DEFAULT_ZOEKT_PORT + static_cast<std::int64_t>(hash % DATA_DIR_PORTS);
}

std::int64_t default_port(const std::filesystem::path& data_dir) {
  const char* value = std::getenv("TREVIK_ZOEKT_PORT");
  if (value && *value) {
    if (const auto port = common::parse_int(value)) return *port;
  }
  return data_dir_port(data_dir);
}

ZoektLifecycle::ZoektLifecycle(std::filesystem::path index_dir, std::filesystem::path data_dir,
                               ZoektLifecycleOptions options)
    : index_dir_(std::move(index_dir)),
      pidfile_(data_dir / PIDFILE_NAME),
      log_path_(data_dir / LOG_NAME),
      port_(options.port ? *options.port : default_port(data_dir)),
      health_timeout_seconds_(options.health_timeout_seconds) {
  if (!options.binary.empty()) {
    argv_prefix_ = std::move(options.binary);
  } else if (const char* bin = std::getenv("TREVIK_ZOEKT_BIN")) {
    argv_prefix_ = {bin};
  } else {
    argv_prefix_ = {"zoekt-webserver"};
  }
}

ZoektLifecycle::~ZoektLifecycle() { stop(); }

std::string ZoektLifecycle::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool ZoektLifecycle::is_healthy() const {
  if (!port_in_range(port_)) return false;
  // A client per probe: a kept-alive connection would hold one of the
  // server's workers and slow its shutdown.
  std::unique_ptr<HttpClient> client = make_http_client();
  try {
    return client->get(base_url() + "/healthz", detail::HEALTH_PROBE_TIMEOUT_SECONDS).status == 200;
  } catch (const HttpError&) {
    return false;
  }
}

bool ZoektLifecycle::recorded_server_is_ours() const {
  const std::optional<int> pid = detail::read_pidfile(pidfile_);
  return pid && detail::pid_alive(*pid) && detail::serves_index(*pid, index_dir_, port_);
}

std::optional<std::string> ZoektLifecycle::base_url_if_running() const {
  if (!recorded_server_is_ours() || !is_healthy()) return std::nullopt;
  return base_url();
}

std::string ZoektLifecycle::ensure_running() {
  common::MutexLock guard(mutex_);
  if (!port_in_range(port_)) {
    throw ZoektUnavailableError("zoekt-webserver port " + std::to_string(port_) + " is outside 1-65535");
  }
  if (recorded_server_is_ours() && is_healthy()) return base_url();
  // A child of ours that still runs (it timed out earlier, or its server
  // stopped answering) is waited for again, never joined by a second one.
  if (own_ && !poll_child(*own_)) return wait_until_healthy(own_, /*fresh=*/false);
  if (own_) {
    ExitRegistry::instance().remove(own_);
    own_.reset();
  }

  common::make_dirs(pidfile_.parent_path());
  auto child = std::make_shared<ServerChild>();
  child->pidfile = pidfile_;
  {
    common::Fd log(::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log) throw common::os_error(errno, log_path_);
    std::vector<std::string> argv = argv_prefix_;
    argv.insert(argv.end(),
                {"-index", index_dir_.string(), "-rpc", "-listen", "127.0.0.1:" + std::to_string(port_)});
    common::MutexLock child_guard(child->mutex);
    child->process = common::ChildProcess::spawn(argv, {.stderr_fd = log.get()});
  }
  own_ = child;
  ExitRegistry::instance().add(child);
  return wait_until_healthy(child, /*fresh=*/true);
}

std::string ZoektLifecycle::wait_until_healthy(const std::shared_ptr<ServerChild>& child, bool fresh) {
  const auto deadline = Clock::now() + millis(health_timeout_seconds_);
  // A 200 at the very first probe after a start comes from a server that
  // already held the port: the new child then cannot listen and exits.
  bool settled = !fresh;
  std::optional<int> exit_code;
  while (Clock::now() < deadline) {
    common::check_interrupt();
    if (!exit_code && is_healthy()) {
      common::MutexLock lock(child->mutex);
      if (!settled && !child->process.poll()) child->process.wait(millis(detail::SPAWN_SETTLE_SECONDS));
      if (!child->process.poll()) {
        common::replace_file_bytes(pidfile_, std::to_string(child->process.pid()));
        return base_url();
      }
    }
    if (!exit_code) {
      exit_code = poll_child(*child);
      if (exit_code) {
        ExitRegistry::instance().remove(own_);
        own_.reset();
      }
    }
    if (exit_code) {
      // The child lost the port: to a sibling process that records its server
      // in the pid file once healthy, to a server of this data directory that
      // nobody recorded (adopted here), or to another program.
      if (std::optional<std::string> url = sibling_or_adopted(pid_of(*child), *exit_code)) return *url;
    }
    std::this_thread::sleep_for(millis(detail::HEALTH_POLL_SECONDS));
    settled = true;
  }
  if (exit_code) raise_exited(*exit_code);
  throw ZoektUnavailableError(joined(argv_prefix_) + " did not become healthy within " +
                              common::write_json(common::JsonValue(health_timeout_seconds_)) + "s");
}

std::optional<std::string> ZoektLifecycle::sibling_or_adopted(int child_pid, int exit_code) {
  const std::optional<int> recorded = detail::read_pidfile(pidfile_);
  if (recorded && *recorded != child_pid && recorded_server_is_ours() && is_healthy()) return base_url();
  const detail::PortHolder holder = detail::port_holder(port_);
  // Nothing holds the port: the child failed for a reason of its own.
  if (!holder.listening) raise_exited(exit_code);
  if (!holder.pid || !detail::serves_index(*holder.pid, index_dir_, std::nullopt)) {
    std::string message = "port " + std::to_string(port_) + " is held by " +
                          (holder.pid ? "another program (pid " + std::to_string(*holder.pid) + ": " +
                                            joined(detail::process_argv(*holder.pid)) + ")"
                                      : std::string("a program of another user")) +
                          ", not by a zoekt-webserver of " + index_dir_.string() +
                          "; set TREVIK_ZOEKT_PORT to a free port";
    throw ZoektUnavailableError(message);
  }
  // A server of this data directory: recorded by its starter once healthy,
  // or, when nobody recorded it (its starter died before it could), adopted.
  if (!is_healthy()) return std::nullopt;
  if (!recorded || *recorded != *holder.pid)
    common::replace_file_bytes(pidfile_, std::to_string(*holder.pid));
  return base_url();
}

void ZoektLifecycle::raise_exited(int exit_code) const {
  std::string message = joined(argv_prefix_) + " exited immediately with code " + std::to_string(exit_code) +
                        " (port " + std::to_string(port_) + "; log: " + log_path_.string() + ")";
  const std::string tail = detail::stderr_tail(log_path_);
  if (!tail.empty()) message += "\nzoekt-webserver stderr tail:\n" + tail;
  throw ZoektUnavailableError(message);
}

void ZoektLifecycle::stop() {
  common::MutexLock guard(mutex_);
  if (!own_) return;
  stop_child(*own_);
  ExitRegistry::instance().remove(own_);
  own_.reset();
}

}  // namespace trevik::search
