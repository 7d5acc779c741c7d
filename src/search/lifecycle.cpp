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
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/json_writer.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace trevik::search {

namespace detail {

// A child started by some instance. The instance and the process-wide exit
// registry share it; its mutex serialises every use of the process handle.
struct ServerChild {
  std::mutex mutex;
  common::ChildProcess process;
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
    std::lock_guard<std::mutex> guard(mutex_);
    if (!hooked_) {
      std::atexit([] { ExitRegistry::instance().stop_all(); });
      hooked_ = true;
    }
    children_.push_back(child);
  }

  void remove(const std::shared_ptr<ServerChild>& child) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase(children_, child);
  }

  void stop_all();

 private:
  std::mutex mutex_;
  bool hooked_ = false;
  std::vector<std::shared_ptr<ServerChild>> children_;
};

// Stops the child if it still runs: SIGTERM, SIGKILL after the grace
// period; then removes the pid file when it names this child.
void stop_child(ServerChild& child) {
  std::lock_guard<std::mutex> guard(child.mutex);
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
    std::lock_guard<std::mutex> guard(mutex_);
    children.swap(children_);
  }
  for (const auto& child : children) stop_child(*child);
}

std::optional<int> poll_child(ServerChild& child) {
  std::lock_guard<std::mutex> guard(child.mutex);
  return child.process.poll();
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
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::size_t start = 0;
  if (offset > 0) {
    while (start < bytes.size() && start < 4 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
  }
  const std::string text = common::decode_utf8_replace(std::string_view(bytes).substr(start));
  const std::size_t count = common::count_code_points(text);
  if (count <= limit) return text;
  return common::slice_code_points(text, static_cast<long long>(count - limit), static_cast<long long>(count));
}

std::optional<int> own_pid(const ZoektLifecycle& lifecycle) {
  std::lock_guard<std::mutex> guard(lifecycle.mutex_);
  if (!lifecycle.own_) return std::nullopt;
  return lifecycle.own_->process.pid();
}

}  // namespace detail

std::int64_t default_port() {
  const char* value = std::getenv("TREVIK_ZOEKT_PORT");
  if (!value || !*value) return DEFAULT_ZOEKT_PORT;
  return common::parse_int(value).value_or(DEFAULT_ZOEKT_PORT);
}

ZoektLifecycle::ZoektLifecycle(std::filesystem::path index_dir, std::filesystem::path data_dir,
                               ZoektLifecycleOptions options)
    : index_dir_(std::move(index_dir)),
      pidfile_(data_dir / PIDFILE_NAME),
      log_path_(data_dir / LOG_NAME),
      port_(options.port ? *options.port : default_port()),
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

std::optional<std::string> ZoektLifecycle::base_url_if_running() const {
  const std::optional<int> pid = detail::read_pidfile(pidfile_);
  if (!pid || !detail::pid_alive(*pid) || !is_healthy()) return std::nullopt;
  return base_url();
}

std::string ZoektLifecycle::ensure_running() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!port_in_range(port_)) {
    throw ZoektUnavailableError("zoekt-webserver port " + std::to_string(port_) +
                                " is outside 1-65535");
  }
  if (const std::optional<int> existing = detail::read_pidfile(pidfile_);
      existing && detail::pid_alive(*existing) && is_healthy()) {
    return base_url();
  }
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
    argv.insert(argv.end(), {"-index", index_dir_.string(), "-rpc", "-listen",
                             "127.0.0.1:" + std::to_string(port_)});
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
  while (Clock::now() < deadline) {
    if (is_healthy()) {
      std::unique_lock<std::mutex> lock(child->mutex);
      if (!settled && !child->process.poll()) child->process.wait(millis(detail::SPAWN_SETTLE_SECONDS));
      if (!child->process.poll()) {
        common::replace_file_bytes(pidfile_, std::to_string(child->process.pid()));
        return base_url();
      }
    }
    if (const std::optional<int> code = poll_child(*child)) {
      return adopt_sibling_or_raise(child->process.pid(), *code);
    }
    std::this_thread::sleep_for(millis(detail::HEALTH_POLL_SECONDS));
    settled = true;
  }
  throw ZoektUnavailableError(joined(argv_prefix_) + " did not become healthy within " +
                              common::write_json(common::JsonValue(health_timeout_seconds_)) + "s");
}

std::string ZoektLifecycle::adopt_sibling_or_raise(int child_pid, int exit_code) {
  ExitRegistry::instance().remove(own_);
  own_.reset();
  const std::optional<int> sibling = detail::read_pidfile(pidfile_);
  if (sibling && *sibling != child_pid && detail::pid_alive(*sibling) && is_healthy()) {
    return base_url();
  }
  std::string message = joined(argv_prefix_) + " exited immediately with code " +
                        std::to_string(exit_code) + " (port " + std::to_string(port_) +
                        "; log: " + log_path_.string() + ")";
  const std::string tail = detail::stderr_tail(log_path_);
  if (!tail.empty()) message += "\nzoekt-webserver stderr tail:\n" + tail;
  throw ZoektUnavailableError(message);
}

void ZoektLifecycle::stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!own_) return;
  stop_child(*own_);
  ExitRegistry::instance().remove(own_);
  own_.reset();
}

}  // namespace trevik::search
