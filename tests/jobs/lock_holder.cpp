/*
 * Runs the lock holder program as a child and reads its first output line through a pipe, so that
 * a test knows whether the child got the lock before it goes on.
 */
#include "jobs/holder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/fd.hpp"

namespace trevik::jobs::testing {

LockHolder::LockHolder(const std::filesystem::path& root, const std::string& slug) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  common::Fd read_end(fds[0]);
  common::Fd write_end(fds[1]);
  child_ = common::ChildProcess::spawn({TREVIK_LOCK_HOLDER, root.string(), slug},
                                       {.stdout_fd = write_end.get()});
  // With the parent's copy open, a child that exits silently would never give end of file.
  write_end.reset();
  char c = 0;
  for (;;) {
    pollfd p{read_end.get(), POLLIN, 0};
    // The ten seconds apply to each byte, not to the whole line.
    if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("lock holder did not answer");
    if (::read(read_end.get(), &c, 1) != 1 || c == '\n') break;
    first_line_ += c;
  }
}

LockHolder::~LockHolder() { kill(); }

int LockHolder::kill() {
  child_.send_signal(SIGKILL);
  return wait();
}

int LockHolder::wait() { return child_.wait().value_or(0); }

}  // namespace trevik::jobs::testing
