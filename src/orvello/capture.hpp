// Capture of the tracked sources into a scratch copy with a source digest, and
// the validation that the sources did not change since.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvello/schema.hpp"

namespace trevik::orvello {

// Creates scratch_dir (and missing parents) and copies the bytes of every
// eligible tracked file into it as 00000001.src, 00000002.src, ...
SourceManifest capture_sources(const std::filesystem::path& repo_path,
                               const std::filesystem::path& scratch_dir);

// Walks the repository again without copying; raises SourceChangedError when
// the source digest differs from the manifest's.
void validate_sources(const std::filesystem::path& repo_path, const SourceManifest& manifest);

}  // namespace trevik::orvello
