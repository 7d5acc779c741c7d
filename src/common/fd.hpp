// An owned file descriptor, closed when the owner lets go of it, and pipes
// made of two of them. An Fd is owned by one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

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

}  // namespace trevik::common
