#include "common/fd.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/error.hpp"

namespace trevik::common {

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError(errno_message(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void close_in_background(std::vector<Fd> fds) { HeldInBackground(std::move(fds)).release(); }

HeldInBackground::HeldInBackground(std::vector<Fd> fds) : fds_(std::move(fds)) {
  if (fds_.empty()) return;
  std::vector<unsigned> kept;
  for (const Fd& fd : fds_) kept.push_back(static_cast<unsigned>(fd.get()));
  int released[2];
  if (::pipe2(released, O_CLOEXEC) != 0) return;  // `fds_` are closed by release()
  kept.push_back(static_cast<unsigned>(released[0]));
  std::sort(kept.begin(), kept.end());
  // Where close_range is missing (kernels before 5.9) descriptors are closed
  // one at a time up to this bound: a descriptor left open would keep the
  // pipe's end, and the caller's locks, for as long as this process lives.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const unsigned bound = open_max > 0 ? static_cast<unsigned>(std::min(open_max, 1L << 20)) : 1024u;
  const auto close_span = [bound](unsigned first, unsigned last) {
    if (::syscall(SYS_close_range, first, last, 0u) == 0) return;
    for (unsigned fd = first; fd <= last && fd < bound; ++fd) ::close(static_cast<int>(fd));
  };
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the caller may run other threads.
    // Every other descriptor (the caller's locks among them) is closed
    // before the caller's wait for this process ends.
    unsigned next = 0;
    for (const unsigned fd : kept) {
      if (fd > next) close_span(next, fd - 1);
      next = fd + 1;
    }
    close_span(next, ~0u);
    if (::fork() != 0) ::_exit(0);
    // End of file once the caller's copies are closed: these are the last.
    char byte;
    while (::read(released[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close_span(0u, ~0u);
    ::_exit(0);
  }
  ::close(released[0]);
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  released_ = Fd(released[1]);
}

}  // namespace trevik::common
