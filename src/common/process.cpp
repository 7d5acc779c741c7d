#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fd.hpp"
#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "common/thread_annotations.hpp"

extern char** environ;

namespace trevik::common {
namespace {

constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The child's environment as "NAME=value" entries.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& overrides,
                                           bool inherit) {
  std::vector<std::string> entries;
  if (inherit) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      if (!overrides.count(name)) entries.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : overrides)
    if (value) entries.push_back(name + "=" + *value);
  return entries;
}

std::optional<std::string> lookup_env(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& p, int& err) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = EACCES;
    return false;
  }
  if (::access(p.c_str(), X_OK) != 0) {
    err = errno;
    return false;
  }
  return true;
}

// Resolves a program name on a PATH value; errno_value tells why not found.
std::optional<std::filesystem::path> search_path(const std::string& name, const std::string& path_value,
                                                 int& errno_value) {
  errno_value = ENOENT;
  if (name.empty()) return std::nullopt;
  bool saw_denied = false;
  for (const std::string& dir : split(path_value, ":")) {
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    int err = 0;
    if (is_executable_file(candidate, err)) return candidate;
    if (err == EACCES) saw_denied = true;
  }
  if (saw_denied) errno_value = EACCES;
  return std::nullopt;
}

// Writes to a pipe with SIGPIPE held back on this thread, so a child that
// closed its stdin gives EPIPE instead of killing the process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  const ssize_t written = ::write(fd, data, n);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return written;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

std::string argv_repr(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += repr(argv[i]);
  }
  return out + "]";
}

using Clock = std::chrono::steady_clock;

int ms_until(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Kills a child of run_process (its whole process group) after an
// interrupt, reaps it and throws Interrupted.
[[noreturn]] void stop_for_interrupt(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  wait_child(pid);
  check_interrupt();
  throw Interrupted{SIGINT};  // the flag was cleared meanwhile; still stop
}

// Waits for the child until the deadline (none: no deadline); none when the
// deadline passed first. With `interruptible`, a pending interrupt stops the
// child and throws Interrupted.
std::optional<int> wait_until(pid_t pid, std::optional<Clock::time_point> deadline,
                              bool interruptible = false) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int interrupt = interruptible ? interrupt_fd() : -1;
  while (true) {
    if (interruptible && interrupt_requested()) stop_for_interrupt(pid);
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return -1;
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
    if (pidfd) {
      pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {interrupt, POLLIN, 0}};
      ::poll(p, interrupt >= 0 ? 2 : 1, ms_until(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// What a child is started with. fds: the descriptors for 0, 1 and 2; -1 is
// /dev/null and INHERIT_FD keeps the caller's own.
constexpr int INHERIT_FD = -2;
enum class Grouping { Same, NewGroup, NewSession };

struct Launch {
  const std::vector<std::string>& argv;
  const std::optional<std::filesystem::path>& cwd;
  const std::map<std::string, std::optional<std::string>>& env;
  bool inherit_env;
  int fds[3];
  Grouping grouping;
};

// What the forked child does before exec, all of it async-signal-safe: the
// parent may have other threads, whose locks the child's copy never releases.
struct ChildPlan {
  const char* executable;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the parent's
  int fds[3];       // the descriptors for 0, 1 and 2; INHERIT_FD keeps them
  Grouping grouping;
  bool die_with_parent;
  pid_t parent;
  int report_fd;  // close-on-exec pipe for the failure, if any
};

// Why a child could not start: the step that failed and its errno.
struct StartFailure {
  int step;  // STEP_CHDIR or STEP_EXEC
  int error;
};
constexpr int STEP_CHDIR = 1;
constexpr int STEP_EXEC = 2;
constexpr int STEP_SETUP = 3;

[[noreturn]] void fail_in_child(const ChildPlan& plan, int step) {
  const StartFailure failure{step, errno};
  [[maybe_unused]] const ssize_t n = ::write(plan.report_fd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ChildPlan& plan) {
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan, STEP_SETUP);
    // The parent may have ended before the signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.grouping == Grouping::NewGroup && ::setpgid(0, 0) != 0) fail_in_child(plan, STEP_SETUP);
  if (plan.grouping == Grouping::NewSession && ::setsid() < 0) fail_in_child(plan, STEP_SETUP);
  // Signals the parent ignores for itself start at their defaults; the
  // handlers it installed are reset by exec; nothing stays blocked.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    const int fd = plan.fds[target];
    if (fd == INHERIT_FD) continue;
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail_in_child(plan, STEP_SETUP);
    } else if (::dup2(fd, target) < 0) {
      fail_in_child(plan, STEP_SETUP);
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_in_child(plan, STEP_CHDIR);
  // Descriptors the process holds without close-on-exec stay out of the
  // child (the report pipe closes itself at exec).
  if (plan.report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(plan.report_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(plan.report_fd + 1), ~0u, 0u);
  ::execve(plan.executable, plan.argv, plan.envp);
  fail_in_child(plan, STEP_EXEC);
}

// Forks every child on one thread that lives as long as the process: the
// kernel sends the parent-death signal when the thread that forked a child
// ends, not when the process does, and a dashboard request thread that
// starts a server ends long before the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: children may start during exit
    return *spawner;
  }

  // Runs `job` on the spawner thread and returns its result or rethrows its error.
  pid_t run(std::function<pid_t()> job) {
    std::packaged_task<pid_t()> task(std::move(job));
    std::future<pid_t> result = task.get_future();
    {
      MutexLock lock(mutex_);
      jobs_.push_back(&task);
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    // No signal handler ever runs on the spawner thread: it only forks.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    for (;;) {
      std::packaged_task<pid_t()>* task;
      {
        UniqueLock lock(mutex_);
        while (jobs_.empty()) wake_.wait(lock.native());
        task = jobs_.front();
        jobs_.pop_front();
      }
      (*task)();
    }
  }

  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>*> jobs_ GUARDED_BY(mutex_);
};

// The folder under which each child gets a temporary folder of its own
// (ChildTempRoot), and the number of the next one.
Mutex g_temp_mutex;
std::optional<std::filesystem::path> g_temp_root GUARDED_BY(g_temp_mutex);
unsigned long g_temp_next GUARDED_BY(g_temp_mutex) = 0;

// The child's TMPDIR while a ChildTempRoot is set and the caller sets none.
std::optional<std::string> child_temp_dir(const std::map<std::string, std::optional<std::string>>& env) {
  if (env.count("TMPDIR")) return std::nullopt;
  MutexLock lock(g_temp_mutex);
  if (!g_temp_root) return std::nullopt;
  const std::filesystem::path dir = *g_temp_root / ("child-" + std::to_string(++g_temp_next));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw OSError(errno_message(ec.value(), dir.string()));
  return dir.string();
}

pid_t launch(const Launch& how) {
  const auto& argv = how.argv;
  if (argv.empty()) throw ProcessStartError("empty argument vector", EINVAL);
  std::vector<std::string> env;
  if (std::optional<std::string> temp = child_temp_dir(how.env)) {
    auto overrides = how.env;
    overrides["TMPDIR"] = std::move(temp);
    env = child_environment(overrides, how.inherit_env);
  } else {
    env = child_environment(how.env, how.inherit_env);
  }

  // The program is looked up on the PATH of the environment the child gets.
  std::string executable = argv[0];
  if (executable.find('/') == std::string::npos) {
    int err = ENOENT;
    auto found = search_path(executable, lookup_env(env, "PATH").value_or(DEFAULT_PATH), err);
    if (!found) throw ProcessStartError(errno_message(err, argv[0]), err);
    executable = found->string();
  }

  Fd devnull;
  for (int fd : how.fds) {
    if (fd == -1 && !devnull) {
      devnull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!devnull) throw OSError(errno_message(errno, "/dev/null"));
    }
  }
  Pipe report = make_pipe();
  // Above the standard descriptors, which the child replaces.
  Fd report_write(::fcntl(report.write_end.get(), F_DUPFD_CLOEXEC, 3));
  if (!report_write) throw OSError(errno_message(errno, "pipe"));
  report.write_end.reset();

  std::vector<char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  const std::string cwd = how.cwd ? how.cwd->string() : std::string();

  ChildPlan plan{executable.c_str(),
                 c_argv.data(),
                 c_env.data(),
                 how.cwd ? cwd.c_str() : nullptr,
                 {},
                 how.grouping,
                 how.grouping != Grouping::NewSession,
                 ::getpid(),
                 report_write.get()};
  for (int target = 0; target < 3; ++target)
    plan.fds[target] = how.fds[target] == -1 ? devnull.get() : how.fds[target];

  const pid_t pid = Spawner::instance().run([&plan]() -> pid_t {
    const pid_t child = ::fork();
    if (child == 0) exec_child(plan);
    if (child < 0) throw ProcessStartError(errno_message(errno, "fork"), errno);
    return child;
  });
  report_write.reset();

  StartFailure failure{};
  ssize_t got;
  do {
    got = ::read(report.read_end.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return pid;  // exec closed the pipe: the program runs
  wait_child(pid);
  const std::string culprit = failure.step == STEP_CHDIR ? cwd : argv[0];
  throw ProcessStartError(errno_message(failure.error, culprit), failure.error);
}

}  // namespace

ChildTempRoot::ChildTempRoot(const std::filesystem::path& root) {
  MutexLock lock(g_temp_mutex);
  previous_ = std::exchange(g_temp_root, root);
}

ChildTempRoot::~ChildTempRoot() {
  MutexLock lock(g_temp_mutex);
  g_temp_root = std::move(previous_);
}

std::optional<std::filesystem::path> which(const std::string& name) {
  int err = 0;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name, err)) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  return search_path(name, path ? path : DEFAULT_PATH, err);
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  // With the interrupt facility installed, a pending interrupt stops the child.
  const int interrupt = interrupt_fd();
  const bool interruptible = interrupt >= 0;
  check_interrupt();
  Pipe in_pipe, out_pipe, err_pipe;
  if (options.stdin_data) in_pipe = make_pipe();
  if (options.capture_stdout) out_pipe = make_pipe();
  if (options.capture_stderr) err_pipe = make_pipe();
  const pid_t pid = launch(Launch{argv,
                                  options.cwd,
                                  options.env,
                                  options.inherit_env,
                                  {options.stdin_data ? in_pipe.read_end.get() : -1,
                                   options.capture_stdout ? out_pipe.write_end.get() : INHERIT_FD,
                                   options.capture_stderr ? err_pipe.write_end.get() : INHERIT_FD},
                                  // Its own process group, so that a time-out or an
                                  // interrupt kills whatever it started too.
                                  options.timeout || interruptible ? Grouping::NewGroup : Grouping::Same});

  // Parent: keep only our ends.
  in_pipe.read_end.reset();
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  const std::optional<Clock::time_point> deadline =
      options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;

  RunResult result;
  std::size_t written = 0;
  const std::string_view input = options.stdin_data ? std::string_view(*options.stdin_data) : "";
  Fd& in = in_pipe.write_end;
  Fd& out = out_pipe.read_end;
  Fd& err = err_pipe.read_end;
  if (in) {
    set_nonblocking(in.get());
    if (input.empty()) in.reset();
  }
  if (out) set_nonblocking(out.get());
  if (err) set_nonblocking(err.get());

  const auto drain = [](Fd& fd, std::string& sink) {
    char buf[65536];
    while (fd) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fd.reset();
      } else if (errno == EINTR) {
        continue;
      } else {
        if (errno != EAGAIN && errno != EWOULDBLOCK) fd.reset();
        return;
      }
    }
  };

  bool expired = false;
  while (in || out || err) {
    pollfd fds[4];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1;
    if (in) fds[in_i = n++] = pollfd{in.get(), POLLOUT, 0};
    if (out) fds[out_i = n++] = pollfd{out.get(), POLLIN, 0};
    if (err) fds[err_i = n++] = pollfd{err.get(), POLLIN, 0};
    if (interruptible) fds[n++] = pollfd{interrupt, POLLIN, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(n), ms_until(deadline));
    if (interruptible && interrupt_requested()) stop_for_interrupt(pid);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (in_i >= 0 && fds[in_i].revents) {
        const ssize_t w = write_no_sigpipe(in.get(), input.data() + written,
                                           std::min<std::size_t>(input.size() - written, 65536));
        if (w > 0)
          written += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
          in.reset();  // EPIPE: child stopped reading
        if (written >= input.size()) in.reset();
      }
      if (out_i >= 0 && fds[out_i].revents) drain(out, result.stdout_data);
      if (err_i >= 0 && fds[err_i].revents) drain(err, result.stderr_data);
    }
    if (deadline && Clock::now() >= *deadline) {
      expired = true;
      break;
    }
  }

  std::optional<int> code;
  if (!expired) code = wait_until(pid, deadline, interruptible);
  if (!code) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    result.returncode = wait_child(pid);
    drain(out, result.stdout_data);
    drain(err, result.stderr_data);
    result.timed_out = true;
    const double seconds = static_cast<double>(options.timeout->count()) / 1000.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    throw ProcessTimeoutError("Command " + argv_repr(argv) + " timed out after " + buf + " seconds",
                              std::move(result));
  }
  result.returncode = *code;
  return result;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), returncode_(std::exchange(other.returncode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  returncode_ = std::exchange(other.returncode_, std::nullopt);
  return *this;
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  ChildProcess child;
  child.pid_ = launch(Launch{argv,
                             options.cwd,
                             options.env,
                             options.inherit_env,
                             {-1, options.stdout_fd.value_or(-1), options.stderr_fd.value_or(-1)},
                             options.new_session ? Grouping::NewSession : Grouping::Same});
  return child;
}

std::optional<int> ChildProcess::poll() {
  if (returncode_ || pid_ < 0) return returncode_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) returncode_ = decode_status(status);
  return returncode_;
}

std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (returncode_ || pid_ < 0) return returncode_;
  returncode_ = timeout ? wait_until(pid_, std::optional(Clock::now() + *timeout))
                        : std::optional<int>(wait_child(pid_));
  return returncode_;
}

bool ChildProcess::send_signal(int signal) {
  // A reaped child's pid may belong to another process by now.
  if (pid_ < 0 || poll()) return false;
  return ::kill(pid_, signal) == 0;
}

}  // namespace trevik::common
