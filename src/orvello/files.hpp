// File access of the snapshot builder: tracked files are opened without
// following a final symbolic link and read only when they are regular files
// (common::ReadFileOptions::regular_only).
#pragma once

#include <filesystem>
#include <string_view>

namespace trevik::orvello::detail {

// Creates or replaces the file with these bytes; raises common::OSError.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace trevik::orvello::detail
