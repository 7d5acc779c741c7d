#include "common/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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

// Why a child could not start: the step that failed and its errno.
constexpr int STEP_CHDIR = 1;
constexpr int STEP_EXEC = 2;
constexpr int STEP_SETUP = 3;
struct StartFailure {
  int step = 0;  // none, or one of the steps above
  int error = 0;
};

// What the child does between clone and exec, prepared by the parent.
struct ChildPlan {
  const char* executable;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the parent's
  int fds[3];       // the descriptors for 0, 1 and 2; INHERIT_FD keeps them
  Grouping grouping;
  bool die_with_parent;
  pid_t parent;
  StartFailure failure;  // written by a child that cannot start
};

// The child shares this process's memory until it execs (clone with CLONE_VM
// and CLONE_VFORK, as posix_spawn does: no page table is copied, so starting
// a child costs the same from a large process as from a small one). The
// thread that started it is suspended meanwhile, but the other threads run
// on, so the child writes nothing but its own stack, plan->failure and
// errno (the suspended thread's), and calls nothing but syscall(): no libc
// function that takes a lock or keeps state. It is compiled without sanitizer instrumentation, whose run-time
// state is shared too, and it runs with every signal blocked (the spawner
// thread's mask) until the handlers it inherited are reset, so no handler of
// the parent ever runs on its stack.
#if defined(__clang__)
#define TREVIK_CHILD_CODE \
  __attribute__((noinline, disable_sanitizer_instrumentation, no_sanitize("address", "thread", "undefined")))
#else
#define TREVIK_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))
#endif

TREVIK_CHILD_CODE int start_child(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  int step = STEP_SETUP;
  if (plan->die_with_parent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto fail;
    // The parent may have ended before the signal was armed.
    if (::syscall(SYS_getppid) != plan->parent) ::syscall(SYS_exit_group, 127);
  }
  if (plan->grouping == Grouping::NewGroup && ::syscall(SYS_setpgid, 0, 0) != 0) goto fail;
  if (plan->grouping == Grouping::NewSession && ::syscall(SYS_setsid) < 0) goto fail;
  {
    // Handlers the parent installed go back to the default (exec would reset
    // them, but a signal could come first); signals it ignores for itself
    // (SIGPIPE, SIGXFSZ) start at their defaults; other ignored ones stay
    // ignored; then nothing stays blocked.
    struct KernelSigaction {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    };
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      KernelSigaction old{};
      if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0) continue;
      const bool reset = sig == SIGPIPE || sig == SIGXFSZ ? old.handler != SIG_DFL
                                                          : old.handler != SIG_DFL && old.handler != SIG_IGN;
      if (!reset) continue;
      KernelSigaction to_default{};
      to_default.handler = SIG_DFL;
      ::syscall(SYS_rt_sigaction, sig, &to_default, nullptr, sizeof to_default.mask);
    }
    const unsigned long none = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) goto fail;
  }
  for (int target = 0; target < 3; ++target) {
    const int fd = plan->fds[target];
    if (fd == INHERIT_FD) continue;
    if (fd == target) {
      if (::syscall(SYS_fcntl, fd, F_SETFD, 0) != 0) goto fail;
    } else if (::syscall(SYS_dup3, fd, target, 0) < 0) {
      goto fail;
    }
  }
  step = STEP_CHDIR;
  if (plan->cwd && ::syscall(SYS_chdir, plan->cwd) != 0) goto fail;
  // Descriptors the process holds without close-on-exec stay out of the child.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  step = STEP_EXEC;
  ::syscall(SYS_execve, plan->executable, plan->argv, plan->envp);
fail:
  plan->failure.error = errno;
  plan->failure.step = step;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

#undef TREVIK_CHILD_CODE

// The C library's clone. ThreadSanitizer's run-time intercepts clone() to
// handle it as a fork, which would reset its state in the memory the child
// shares with this process; the library's own is asked for by name there.
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFunction libc_clone() {
#if defined(TREVIK_TSAN)
  static const CloneFunction found = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* symbol = libc ? ::dlsym(libc, "clone") : nullptr;
    if (!symbol) throw ProcessStartError("the C library's clone cannot be found", ENOSYS);
    return reinterpret_cast<CloneFunction>(symbol);
  }();
  return found;
#else
  return &::clone;
#endif
}

// Starts every child on one thread that lives as long as the process: the
// kernel sends the parent-death signal when the thread that started a child
// ends, not when the process does, and a dashboard request thread that
// starts a server ends long before the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: children may start during exit
    return *spawner;
  }

  // Starts the child `plan` describes on the spawner thread and returns its
  // pid once it has exec'd or failed (then plan.failure tells why).
  pid_t start(ChildPlan& plan) {
    std::packaged_task<pid_t()> task([this, &plan] { return start_here(plan); });
    std::future<pid_t> result = task.get_future();
    {
      MutexLock lock(mutex_);
      jobs_.push_back(&task);
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  // The stack a child runs on until it execs. The spawner thread waits for
  // each child's exec, so one stack serves them all.
  static constexpr std::size_t STACK_SIZE = 64 * 1024;

  Spawner() {
    const long page = ::sysconf(_SC_PAGESIZE);
    // A page below the stack stays inaccessible, so an overflow faults.
    void* mapping = ::mmap(nullptr, STACK_SIZE + static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) throw OSError(errno_message(errno, "mmap"));
    ::mprotect(mapping, static_cast<std::size_t>(page), PROT_NONE);
    stack_top_ = static_cast<char*>(mapping) + page + STACK_SIZE;
    // No signal handler ever runs on the spawner thread, nor in a child
    // before it has reset the handlers.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  pid_t start_here(ChildPlan& plan) {
    const pid_t child = libc_clone()(&start_child, stack_top_, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    if (child < 0) throw ProcessStartError(errno_message(errno, "clone"), errno);
    return child;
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

  char* stack_top_ = nullptr;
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
                 {}};
  for (int target = 0; target < 3; ++target)
    plan.fds[target] = how.fds[target] == -1 ? devnull.get() : how.fds[target];

  const pid_t pid = Spawner::instance().start(plan);
  if (plan.failure.step == 0) return pid;  // it runs the program
  wait_child(pid);
  const std::string culprit = plan.failure.step == STEP_CHDIR ? cwd : argv[0];
  throw ProcessStartError(errno_message(plan.failure.error, culprit), plan.failure.error);
}

}  // namespace

ChildTempRoot::ChildTempRoot(const std::filesystem::path& root) {
  MutexLock lock(g_temp_mutex);
  previous_ = std::exchange(g_temp_root, root);
}

ChildTempRoot::~ChildTempRoot() { release(); }

void ChildTempRoot::release() {
  if (std::exchange(released_, true)) return;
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
  child.pid_ = launch(
      Launch{argv,
             options.cwd,
             options.env,
             options.inherit_env,
             {options.stdin_fd.value_or(-1), options.stdout_fd.value_or(-1), options.stderr_fd.value_or(-1)},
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
