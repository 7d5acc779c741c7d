#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/fd.hpp"

namespace trevik::common {

OSError os_error(int errno_value, const std::filesystem::path& path) {
  return OSError(errno_message(errno_value, path.string()));
}

int read_file(const std::filesystem::path& path, std::string& out, const ReadFileOptions& options) {
  out.clear();
  const int flags = options.regular_only ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                         : O_RDONLY | O_CLOEXEC;
  const Fd fd(::open(path.c_str(), flags));
  if (!fd) return errno;
  if (options.regular_only) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), options.limit));
  }
  char buffer[65536];
  while (out.size() < options.limit) {
    const std::size_t want = std::min(sizeof buffer, options.limit - out.size());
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

std::string read_file_bytes(const std::filesystem::path& path, const ReadFileOptions& options) {
  std::string out;
  if (const int err = read_file(path, out, options); err != 0) throw os_error(err, path);
  return out;
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void make_parent_dirs(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw os_error(ec.value(), parent);
}

}  // namespace trevik::common
