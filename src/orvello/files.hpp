// File access of the snapshot builder: tracked files are opened without
// following a final symbolic link and read only when they are regular files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace trevik::orvello::detail {

// "[Errno N] <text>: '<path>'".
common::OSError os_error(int err, const std::filesystem::path& path);

// Reads at most `limit` bytes of a regular file into `out`, through a
// descriptor opened with O_NOFOLLOW and checked with fstat. Returns 0, or the
// errno of the failure (EISDIR for a directory, EINVAL for another
// non-regular file).
int read_regular_file(const std::filesystem::path& path, std::size_t limit, std::string& out);

// The whole content of a regular file; raises common::OSError.
std::string read_file_bytes(const std::filesystem::path& path);

// Creates or replaces the file with these bytes; raises common::OSError.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace trevik::orvello::detail
