// The one SQLite database of the registry and the graph components (not part
// of their interfaces): how both open it.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "common/sqlite.hpp"

namespace trevik::registry {

// Opens `path` (creating it and its parent directories) for the registry and
// the graph tables: WAL journal, BUSY_TIMEOUT_MS busy time-out. When one of
// `tables` is missing, runs `schema` (statements that create what is
// missing) in a transaction. Raises common::SqliteError and common::OSError.
common::Database open_registry_database(const std::filesystem::path& path, std::string_view schema,
                                        std::initializer_list<std::string_view> tables);

}  // namespace trevik::registry
