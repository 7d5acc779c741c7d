// Internals of capture: the walk over the tracked files behind capture and
// validation, and the digest line of one entry.
// Seen only by src/orvello and its tests.
#pragma once

#include <filesystem>
#include <optional>

#include "orvello/capture.hpp"

namespace trevik::orvello::detail {

struct ScanOptions {
  bool strict;
};

// The walk shared by capture (strict, with a scratch directory) and
// validation (lenient, no copies).
SourceManifest scan(const std::filesystem::path& repo_path,
                    const std::optional<std::filesystem::path>& scratch_dir, ScanOptions options);

// One digest line: path, mode, admission flag and hash field, tab-separated.
std::string fact(std::string_view path, std::string_view mode, bool in_scope,
                 const std::optional<std::string>& file_hash);

}  // namespace trevik::orvello::detail
