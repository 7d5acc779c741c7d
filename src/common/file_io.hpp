// Small file-system helpers that raise common::OSError with errno text.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace trevik::common {

// An OSError for `errno_value` about `path`: "[Errno 2] No such file or
// directory: '<path>'".
OSError os_error(int errno_value, const std::filesystem::path& path);

// The whole content of a file; raises OSError when it cannot be opened or read.
std::string read_file_bytes(const std::filesystem::path& path);

// Creates the parent directory of `path` with every missing ancestor; an
// existing directory is fine. Raises OSError otherwise.
void make_parent_dirs(const std::filesystem::path& path);

}  // namespace trevik::common
