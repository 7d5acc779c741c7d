// Freshness records built from a snapshot's metadata, and the working copy's
// HEAD as git reports it.
#pragma once

#include <optional>
#include <string>

#include "fennick/fennick.hpp"
#include "query/records.hpp"

namespace trevik::query::detail {

// The freshness record of a snapshot with this metadata (none when the
// snapshot has no readable metadata). Reads the clock and nothing else.
FreshnessSnapshot freshness_snapshot(const std::optional<fennick::IndexMetadata>& metadata);

// The commit HEAD resolves to in a working directory, or none when git fails,
// is missing, hangs past 5 seconds or prints nothing.
std::optional<std::string> git_head(const std::string& repo_path);

}  // namespace trevik::query::detail
