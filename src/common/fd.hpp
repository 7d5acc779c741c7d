// An owned file descriptor, closed when the owner lets go of it, and pipes
// made of two of them. An Fd is owned by one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>
#include <vector>

namespace trevik::common {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// A new pipe; both ends are closed on exec, so only a child given an end (as
// one of its standard streams) keeps it. Raises OSError.
Pipe make_pipe();

// Lets go of `fds`, the last descriptors of files already unlinked, in a
// process of their own that nothing waits for: the last close of such a
// file frees its blocks, which on a file system that discards freed blocks
// at once waits for the disk (tens of milliseconds for a file of tens of
// megabytes), and so holds up neither the caller nor its process's exit.
// That process is forked twice (so that no one has to reap it) from a
// process that closed every other descriptor, not even 0 to 2 kept, before
// this returns (so it holds no lock or pipe of the caller's), and closes
// them only once the caller has closed its own copies; it runs no code but
// system calls. Where it cannot be made, they are closed here. Never
// raises.
void close_in_background(std::vector<Fd> fds);

// The same process made ahead of the last close: it is forked at once with
// copies of `fds`, and closes them once release() was called (or the object
// went) and the caller's own copies are closed, which release() does. So
// the fork's cost can overlap other work (a wait for the disk) while the
// files are still named, and a file unlinked before release() keeps its
// blocks until then. Where the process cannot be made, release() closes
// them here. Made and released on one thread at a time. Never raises.
class HeldInBackground {
 public:
  HeldInBackground() = default;
  explicit HeldInBackground(std::vector<Fd> fds);
  HeldInBackground(HeldInBackground&&) noexcept = default;
  HeldInBackground& operator=(HeldInBackground&& other) noexcept {
    if (this != &other) {
      release();
      fds_ = std::move(other.fds_);
      released_ = std::move(other.released_);
    }
    return *this;
  }
  HeldInBackground(const HeldInBackground&) = delete;
  HeldInBackground& operator=(const HeldInBackground&) = delete;
  ~HeldInBackground() { release(); }

  void release() {
    fds_.clear();
    released_.reset();
  }

 private:
  std::vector<Fd> fds_;
  Fd released_;  // the write end of the pipe the process waits on
};

}  // namespace trevik::common
