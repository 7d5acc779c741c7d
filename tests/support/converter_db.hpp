// Writes snapshot databases the way the SCIP converter does: the five
// converter tables with zstd-compressed protobuf blobs, from a small
// description of documents, occurrences and symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::test_support {

// One occurrence. `range` / `enclosing_range` are the typed encodings (three
// values: single-line range, four: multi-line range, empty: unset); the
// `packed_*` fields are the deprecated repeated encodings. Both may be set.
struct ConverterOccurrence {
  std::vector<std::int32_t> range{};
  std::string symbol{};
  std::int32_t symbol_roles = 0;
  std::vector<std::int32_t> enclosing_range{};
  std::vector<std::int32_t> packed_range{};
  std::vector<std::int32_t> packed_enclosing_range{};
};

struct ConverterDocument {
  std::string relative_path{};
  std::string language{};  // empty: NULL
  std::vector<ConverterOccurrence> occurrences{};
  std::string text{};         // empty: NULL
  int position_encoding = 0;  // schema PositionEncoding number
};

struct ConverterRelationship {
  std::string symbol{};
  bool is_reference = false;
  bool is_implementation = false;
  bool is_type_definition = false;
  bool is_definition = false;
};

// Symbol information (SymbolInformation of a document).
struct ConverterSymbol {
  std::string symbol{};
  int kind = 0;  // schema Kind number; 0 is stored as NULL
  std::string display_name{};
  std::vector<std::string> documentation{};
  std::string enclosing_symbol{};
  std::vector<ConverterRelationship> relationships{};
};

struct ConverterIndex {
  std::vector<ConverterDocument> documents{};
  std::vector<ConverterSymbol> symbols{};
  // Occurrences per chunk before the chunk is extended to the end of its
  // last start line.
  std::size_t chunk_size = 200;
  // Write the relationships column (the converter stand-in does; the public
  // converter leaves it NULL).
  bool write_relationships = true;
};

// Writes `index` to a new database at `path` (an existing file is replaced)
// through the scip converter library: documents, chunks, global_symbols,
// mentions and defn_enclosing_ranges with their indexes. Occurrences without
// a valid range are dropped, the rest sorted by range then symbol; a repeated
// relative_path is skipped; local symbols stay in the chunk blobs only; a
// symbol seen only in occurrences gets a global_symbols row with only
// `symbol` set. `symbols` become the first document's symbol information, so
// they need at least one document (std::invalid_argument otherwise).
void write_converter_db(const std::filesystem::path& path, const ConverterIndex& index);

// One zstd frame written as a stream (no content size in its header).
std::string zstd_stream_compress(std::string_view bytes);
// zstd(Document holding only these occurrences), as in chunks.occurrences.
std::string occurrences_blob(const std::vector<ConverterOccurrence>& occurrences);
// zstd(SymbolInformation holding only these relationships).
std::string relationships_blob(const std::vector<ConverterRelationship>& relationships);

}  // namespace trevik::test_support
