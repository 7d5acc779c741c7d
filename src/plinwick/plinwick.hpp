// Decoding of the SCIP converter's compressed blob columns (occurrences of a
// chunk, relationships of a symbol), SCIP ranges, kind names and symbol
// packages. The protobuf and zstd details stay inside this library: callers
// get plain value records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace scip {
class Occurrence;
}  // namespace scip

namespace trevik::plinwick {

// A blob or a range that cannot be decoded.
TREVIK_DEFINE_ERROR(OccurrenceDecodeError, common::Error);

// The SCIP role bits, bound to the schema's SymbolRole enumerators.
struct SymbolRoles {
  static const int UNSPECIFIED;
  static const int DEFINITION;
  static const int IMPORT;
  static const int WRITE_ACCESS;
  static const int READ_ACCESS;
  static const int GENERATED;
  static const int TEST;
  static const int FORWARD_DEFINITION;
};

// One decoded occurrence. Ranges are in packed order: three values for a
// single-line range, four for a multi-line one, empty when absent.
struct ScipOccurrence {
  std::vector<std::int32_t> range{};
  std::string symbol{};
  std::int32_t symbol_roles = 0;
  std::vector<std::int32_t> enclosing_range{};

  bool is_definition() const;
  bool operator==(const ScipOccurrence&) const = default;
};

// One decoded relationship of a symbol to `symbol`.
struct ScipRelationship {
  std::string symbol{};
  bool is_reference = false;
  bool is_implementation = false;
  bool is_type_definition = false;
  bool is_definition = false;
  bool operator==(const ScipRelationship&) const = default;
};

// Package triple of a non-local symbol string.
struct SymbolPackage {
  std::string manager{};
  std::string name{};
  std::string version{};
  bool operator==(const SymbolPackage&) const = default;
};

// Occurrences of one `chunks.occurrences` value, in stored order.
std::vector<ScipOccurrence> decode_occurrences(std::string_view blob);
// Relationships of one `global_symbols.relationships` value, in stored order.
std::vector<ScipRelationship> decode_relationships(std::string_view blob);

// Range of a schema occurrence: the typed range when set, else the
// deprecated packed field (empty when neither is set).
std::vector<std::int32_t> occurrence_range(const scip::Occurrence& occ);
// Enclosing range of a schema occurrence (the whole definition a definition
// occurrence names), chosen the same way: the typed enclosing range when set,
// else the deprecated packed field, else empty. In packed order, like
// ScipOccurrence::enclosing_range.
std::vector<std::int32_t> occurrence_enclosing_range(const scip::Occurrence& occ);

// Largest content decompress_blob returns; a blob that would inflate past it
// raises OccurrenceDecodeError instead of filling memory.
inline constexpr std::size_t MAX_DECOMPRESSED_BYTES = 100000000;

// Values one blob may decode into: every field value at any depth (each
// message, string, number, unknown field and element of a packed list). An
// empty occurrence costs a few hundred bytes once decoded, so this keeps one
// blob's decoding to a few hundred MB; the converter's chunks hold about 200
// occurrences of some ten values each. decode_occurrences and
// decode_relationships raise OccurrenceDecodeError beyond it.
inline constexpr std::size_t MAX_DECODED_VALUES = 1000000;

// Whole content of one zstd blob column (a chunk's occurrences, a symbol's
// relationships or signature), read as a stream, so frames written without
// a content size decode too. Raises OccurrenceDecodeError (the zstd error as
// its cause) for a blob that is not zstd, is cut short or exceeds
// MAX_DECOMPRESSED_BYTES.
std::string decompress_blob(std::string_view blob);

// (start line, start character, end line, end character) of a packed range.
std::array<std::int32_t, 4> scip_range_to_positions(const std::vector<std::int32_t>& range_values);

// Schema name of a SymbolInformation.Kind number ("Class", "UnspecifiedKind",
// ...), or none for none and for numbers without an enumerator.
std::optional<std::string> kind_name(std::optional<std::int64_t> kind);

// Package of a symbol string; none for local symbols, malformed strings and
// the placeholder package ".".
std::optional<SymbolPackage> parse_symbol_package(std::string_view symbol);

namespace detail {

inline constexpr std::string_view UNSPECIFIED_PACKAGE_TOKEN = ".";

// Errors of the libraries, kept as the cause of an OccurrenceDecodeError.
TREVIK_DEFINE_ERROR(ZstdError, common::Error);
TREVIK_DEFINE_ERROR(DecodeError, common::Error);

std::vector<std::int32_t> typed_range_to_wire(const scip::Occurrence& occ);
// The values that parsing `bytes` (at most INT_MAX of them) as a Document, or
// a SymbolInformation, builds, as the decoders count them before they parse:
// the count stops once it passes MAX_DECODED_VALUES, and at malformed bytes.
std::size_t document_values(std::string_view bytes);
std::size_t symbol_information_values(std::string_view bytes);
// The first `max_tokens` blank-separated tokens; a token opened by a
// backtick runs to the next backtick.
std::vector<std::string> split_backtick_aware_tokens(std::string_view symbol, int max_tokens);

}  // namespace detail
}  // namespace trevik::plinwick

template <>
struct std::hash<trevik::plinwick::ScipOccurrence> {
  std::size_t operator()(const trevik::plinwick::ScipOccurrence& o) const noexcept;
};
template <>
struct std::hash<trevik::plinwick::ScipRelationship> {
  std::size_t operator()(const trevik::plinwick::ScipRelationship& r) const noexcept;
};
template <>
struct std::hash<trevik::plinwick::SymbolPackage> {
  std::size_t operator()(const trevik::plinwick::SymbolPackage& p) const noexcept;
};
