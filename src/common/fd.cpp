#include "common/fd.hpp"

#include <fcntl.h>

#include <cerrno>

#include "common/error.hpp"

namespace trevik::common {

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError(errno_message(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace trevik::common
