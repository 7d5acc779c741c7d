#include "common/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/thread_annotations.hpp"

namespace trevik::common {
namespace {

std::atomic<int> g_signal{0};
// Both ends of the self-pipe; made once under g_setup (which orders the
// check and the creation), read lock-free after: they are atomics, so the
// mutex guards no other data.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
Mutex g_setup;
// The signals that stop the process in order: Ctrl-C, kill's default, a
// terminal hang-up and Ctrl-\.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Whether each was ignored when the handlers were first installed.
std::once_flag g_first_look[std::size(STOP_SIGNALS)];
bool g_ignored_at_start[std::size(STOP_SIGNALS)] = {};

void on_signal(int signal_number) { request_interrupt(signal_number); }

// The stop signals are taken on one thread of their own, which only waits
// for them, while the installing thread (and every thread it starts later)
// holds them blocked. A process-directed signal goes to a thread that does
// not block it, so the handler runs there at once, never in a worker
// stopped in a system call or a wait whose signal would otherwise be put
// off (as the thread sanitizer does for a thread waiting on a future) or
// that would see EINTR. The handler's reset still applies: a second signal
// reaches this thread with its default action and ends the process.
std::once_flag g_receiver;

void start_receiver() {
  sigset_t stop;
  sigemptyset(&stop);
  for (const int number : STOP_SIGNALS) sigaddset(&stop, number);
  std::thread([stop] {
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    for (;;) ::pause();
  }).detach();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

// The signal exit_by_signal() ends the process with, once the exit hooks
// registered after install_interrupt_handlers() have run.
std::atomic<int> g_exit_signal{0};

void die_by_exit_signal() {
  const int number = g_exit_signal.load();
  if (number == 0) return;
  std::fflush(nullptr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Directed at this thread, so the receiver thread cannot take it.
  ::raise(number);
}

}  // namespace

void request_interrupt(int signal_number) noexcept {
  const int saved = errno;
  g_signal.store(signal_number);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already wakes every reader; nothing to do then.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void install_interrupt_handlers() {
  {
    MutexLock lock(g_setup);
    if (g_read_fd.load() < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw OSError(std::string("interrupt pipe: ") + std::strerror(errno));
      g_write_fd.store(fds[1]);
      g_read_fd.store(fds[0]);
      // A signal that arrived before the pipe existed still wakes pollers.
      if (g_signal.load() != 0) request_interrupt(g_signal.load());
    }
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restart interrupted system calls elsewhere; poll loops see the pipe.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
    const int number = STOP_SIGNALS[i];
    // A signal the process was started with ignored (a background job of a
    // script ignores SIGINT) stays ignored, now and on every later call.
    std::call_once(g_first_look[i], [number, i] {
      struct sigaction current {};
      g_ignored_at_start[i] = ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    });
    if (!g_ignored_at_start[i]) ::sigaction(number, &action, nullptr);
  }
  std::call_once(g_receiver, [] {
    start_receiver();
    // First, so that it runs after every exit hook registered later.
    std::atexit(die_by_exit_signal);
  });
}

bool interrupt_requested() noexcept { return g_signal.load() != 0; }

void check_interrupt() {
  if (const int s = g_signal.load(); s != 0) throw Interrupted{s};
}

void clear_interrupt() noexcept {
  g_signal.store(0);
  const int fd = g_read_fd.load();
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

int interrupt_fd() noexcept { return g_read_fd.load(); }

void exit_by_signal(int signal_number) {
  // A signal the process was started with ignored did not stop it; and
  // SIGQUIT's default action would dump core.
  bool raise_it = signal_number != SIGQUIT;
  for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
    if (STOP_SIGNALS[i] == signal_number && g_ignored_at_start[i]) raise_it = false;
  if (raise_it) g_exit_signal.store(signal_number);
  std::exit(128 + signal_number);
}

}  // namespace trevik::common
