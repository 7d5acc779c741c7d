#include "jobs/build_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <string>
#include <system_error>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace trevik::jobs {
namespace fs = std::filesystem;

BuildLock build_lock(std::string_view slug, const RootOption& options) {
  const fs::path path = configuration::index_lockfile(slug, options.root);
  common::make_parent_dirs(path);
  common::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) throw common::os_error(errno, path);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    fd.reset();
    throw BuildLockHeld("another index is already running for " + common::repr(slug),
                        std::make_exception_ptr(common::os_error(err, path)));
  }
  // From here on, an error closes `fd` (and so releases the lock) on its way out.
  const std::string pid = std::to_string(::getpid());
  // A pid at least as long as what the file holds (the common case: pids
  // grow until they wrap) is written over it whole, so the file is never
  // empty and its block is never freed: truncating to nothing frees the
  // block, which on a file system that discards freed blocks waits for the
  // device (0.7 ms on average here, several at times), and makes the close
  // at the run's end start writing the file back. Anything longer is
  // truncated first, so that no byte of an older pid stays.
  struct stat st {};
  if ((::fstat(fd.get(), &st) != 0 || st.st_size > static_cast<off_t>(pid.size())) &&
      ::ftruncate(fd.get(), 0) != 0)
    throw common::os_error(errno, path);
  common::write_all(fd.get(), pid, path);
  return BuildLock(std::move(fd));
}

LockProbe lock_state(std::string_view slug, const RootOption& options) {
  const fs::path path = configuration::index_lockfile(slug, options.root);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) throw common::os_error(ec.value(), path);
  if (!exists) return {};
  const int raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (raw < 0) return {};
  LockProbe probe;
  int failure = 0;
  if (::flock(raw, LOCK_EX | LOCK_NB) != 0) {
    probe = {.held = true, .pid = detail::read_pid(raw)};
  } else if (::flock(raw, LOCK_UN) != 0) {
    failure = errno;
  }
  if (::close(raw) != 0 && failure == 0) failure = errno;
  if (failure != 0) throw common::os_error(failure, path);
  return probe;
}

namespace detail {

std::optional<long long> read_pid(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  const std::string_view bytes(buf, static_cast<std::size_t>(n));
  if (!common::is_valid_utf8(bytes)) return std::nullopt;
  const auto value = common::parse_int(bytes);
  if (!value) return std::nullopt;
  return static_cast<long long>(*value);
}

}  // namespace detail
}  // namespace trevik::jobs
