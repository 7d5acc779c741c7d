#include "interfaces/configuration.hpp"

namespace trevik::configuration {

std::unique_ptr<fennick::IndexConnectionCache> new_connection_cache() {
  return std::make_unique<fennick::IndexConnectionCache>(data_dir());
}

std::pair<fennick::SnapshotConnection, std::optional<fennick::IndexMetadata>> get_connection(
    fennick::IndexConnectionCache& cache, std::string_view slug) {
  // The slug is checked by the same rule as every other path of the slug.
  (void)index_dir(slug, cache.root());
  return cache.get_connection(PROJECT, slug, BRANCH);
}

}  // namespace trevik::configuration
