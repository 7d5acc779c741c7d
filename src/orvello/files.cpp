/*
 * Creates or truncates one file and writes the given bytes to it through a descriptor that is
 * closed on exec.
 */
#include "orvello/files.hpp"

#include <fcntl.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/file_io.hpp"

namespace trevik::orvello::detail {

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  const common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw common::os_error(errno, path);
  common::write_all(fd.get(), bytes, path);
}

}  // namespace trevik::orvello::detail
