#include "orvello/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/fd.hpp"

namespace trevik::orvello::detail {

using common::Fd;

common::OSError os_error(int err, const std::filesystem::path& path) {
  return common::OSError(common::errno_message(err, path.string()));
}

int read_regular_file(const std::filesystem::path& path, std::size_t limit, std::string& out) {
  // O_NONBLOCK keeps a FIFO in the file's place from blocking the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out.clear();
  out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  char buffer[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::string out;
  if (int err = read_regular_file(path, std::numeric_limits<std::size_t>::max(), out); err != 0) {
    throw os_error(err, path);
  }
  return out;
}

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw os_error(errno, path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace trevik::orvello::detail
