// Small file-system helpers that raise common::OSError with errno text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace trevik::common {

// An OSError for `errno_value` about `path`: "[Errno 2] No such file or
// directory: '<path>'".
OSError os_error(int errno_value, const std::filesystem::path& path);

struct ReadFileOptions {
  // Open without following a final symbolic link (and without blocking on a
  // FIFO), and read only a regular file: EISDIR for a directory, EINVAL for
  // any other kind of file.
  bool regular_only = false;
  // Read at most this many bytes.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
};

// Reads the file into `out` (cleared first). Returns 0, or the errno of the
// failure, for callers that branch on it.
int read_file(const std::filesystem::path& path, std::string& out, const ReadFileOptions& options = {});

// The content of a file; raises OSError when it cannot be opened or read.
std::string read_file_bytes(const std::filesystem::path& path, const ReadFileOptions& options = {});

// Writes all of `bytes` to `fd`, retrying after EINTR; raises OSError about
// `path` on the first failure.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Creates the parent directory of `path` with every missing ancestor; an
// existing directory is fine. Raises OSError otherwise.
void make_parent_dirs(const std::filesystem::path& path);

}  // namespace trevik::common
