// The one SQLite database of the registry and the graph components (not part
// of their interfaces): how both open it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "common/sqlite.hpp"

namespace trevik::registry {

// A connection closes without a checkpoint, and so leaves the WAL file in
// place, while the WAL holds at most this many bytes. A checkpoint at each
// close waited twice for the disk (the WAL, then the database) and removed
// the WAL; the next write of any process then created it again and waited
// twice more (its header, and the folder that gained it): four waits on
// every index run's own path. The frames left are as durable as their
// commits made them, and whoever opens the file next replays them; since
// that replay forgets what was checkpointed already, a WAL left in place
// is never restarted from its start, so the close that finds it past this
// size checkpoints it (when it is the last connection) and removes it.
inline constexpr std::uintmax_t WAL_CHECKPOINT_BYTES = 1 << 20;

// Opens `path` (creating it and its parent directories) for the registry and
// the graph tables: WAL journal, a wait for the write lock that gives up
// once no other connection has committed for BUSY_TIMEOUT_MS, no
// checkpoint when the connection closes (see WAL_CHECKPOINT_BYTES). When one of
// `tables` is missing, runs `schema` (statements that create what is
// missing) in a transaction. Raises common::SqliteError, whose message begins
// with `path` and ": ", and common::OSError.
common::Database open_registry_database(const std::filesystem::path& path, std::string_view schema,
                                        std::initializer_list<std::string_view> tables);

// Closes a connection open_registry_database opened; one that finds the WAL
// past WAL_CHECKPOINT_BYTES checkpoints it as it closes. A closed one is
// left as it is.
void close_registry_database(common::Database& db);

}  // namespace trevik::registry
