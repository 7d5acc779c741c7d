// Snapshot connections by repository slug: a cache rooted at the data
// directory, and the lookup that fills in the pinned project and branch.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "fennick/fennick.hpp"

namespace trevik::configuration {

// A new, empty connection cache for the data directory; its close_all()
// lets go of every connection it handed out.
std::unique_ptr<fennick::IndexConnectionCache> new_connection_cache();

// The read-only connection to the slug's published snapshot and the
// snapshot's metadata (none when unavailable), from or added to `cache`.
// Raises InvalidValueError for a slug that breaks the slug rule and
// fennick::IndexNotFoundError when nothing usable is published.
std::pair<fennick::SnapshotConnection, std::optional<fennick::IndexMetadata>> get_connection(
    fennick::IndexConnectionCache& cache, std::string_view slug);

}  // namespace trevik::configuration
