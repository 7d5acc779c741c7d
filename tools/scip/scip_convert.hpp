// Conversion of a SCIP index into the SQLite tables that snapshot readers
// query: documents, chunks of occurrences, global_symbols, mentions and
// defn_enclosing_ranges. Used by the `scip` program and by tests that need a
// converter database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace scip {
class Index;
}  // namespace scip

namespace trevik::scip_convert {

// An index file that cannot be read or decoded, or an output that cannot be
// written.
TREVIK_DEFINE_ERROR(ConvertError, common::Error);

// Version the `scip` program reports.
inline constexpr std::string_view VERSION = "0.9.0";
// Largest index file read (the protobuf runtime's own message limit).
inline constexpr std::uintmax_t MAX_INDEX_BYTES = 2147483647;

struct ConvertOptions {
  // Occurrences per chunk before the chunk is extended so that occurrences
  // starting on its last line stay in it.
  std::size_t chunk_size = 200;
  // Store each symbol's relationships in global_symbols.relationships; when
  // false the column stays NULL.
  bool write_relationships = true;
};

struct ConvertSummary {
  std::size_t documents = 0;
  std::size_t chunks = 0;
  std::size_t symbols = 0;  // global_symbols rows
  // One "warning: ..." line per skipped document.
  std::vector<std::string> warnings{};
  bool operator==(const ConvertSummary&) const = default;
};

// Creates the tables and indexes in `db` (which holds none of them yet) and
// fills them from `index` in one transaction.
//  - An occurrence whose range (the typed range when set, else the deprecated
//    one) is not three or four non-negative values is dropped; the rest are
//    sorted by range, then symbol.
//  - A document whose relative_path was already seen is skipped with a warning.
//  - Local symbols ("local ...") appear only in the chunk blobs.
//  - A symbol seen only in occurrences gets a row with only `symbol` set.
//  - external_symbols are not read.
ConvertSummary convert_index(const ::scip::Index& index, common::Database& db,
                             const ConvertOptions& options = {});

// Writes a new database at `path`: built in a temporary file beside it and
// renamed over it, so an existing file is replaced whole or not at all.
ConvertSummary write_index_db(const ::scip::Index& index, const std::filesystem::path& path,
                              const ConvertOptions& options = {});

// Reads and decodes an index file of at most MAX_INDEX_BYTES. A file that
// decodes to an index with neither metadata nor documents is refused as empty.
::scip::Index read_index_file(const std::filesystem::path& path);

// One zstd frame written as a stream: its header carries no content size.
std::string zstd_stream_compress(std::string_view bytes);

}  // namespace trevik::scip_convert
