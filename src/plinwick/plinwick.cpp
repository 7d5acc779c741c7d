#include "plinwick/plinwick.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <span>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "plinwick/scip.pb.h"

namespace trevik::plinwick {

const int SymbolRoles::UNSPECIFIED = scip::UnspecifiedSymbolRole;
const int SymbolRoles::DEFINITION = scip::Definition;
const int SymbolRoles::IMPORT = scip::Import;
const int SymbolRoles::WRITE_ACCESS = scip::WriteAccess;
const int SymbolRoles::READ_ACCESS = scip::ReadAccess;
const int SymbolRoles::GENERATED = scip::Generated;
const int SymbolRoles::TEST = scip::Test;
const int SymbolRoles::FORWARD_DEFINITION = scip::ForwardDefinition;

bool ScipOccurrence::is_definition() const { return (symbol_roles & SymbolRoles::DEFINITION) != 0; }

namespace detail {
namespace {

[[noreturn]] void zstd_failure(const std::string& text) {
  throw OccurrenceDecodeError("zstd decompression failed: " + text, std::make_exception_ptr(ZstdError(text)));
}

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Nesting followed by the count (the parser's own recursion limit, beyond
// which it refuses the bytes itself).
constexpr int MAX_NESTING = 100;

// The schema as far as the count needs it: the length-delimited fields of a
// message that do not hold one value each. A field is a nested message
// (`message` set) or a packed list of varints (the schema has no fixed-width
// list); strings, bytes and field numbers not listed count as one value.
struct MessageShape;
struct FieldShape {
  int number;
  const MessageShape* message;
};
struct MessageShape {
  std::span<const FieldShape> fields;

  const FieldShape* find(std::uint32_t number) const {
    for (const FieldShape& field : fields) {
      if (static_cast<std::uint32_t>(field.number) == number) return &field;
    }
    return nullptr;
  }
};

constexpr MessageShape SCALARS_ONLY{};  // SingleLineRange, MultiLineRange, Relationship

constexpr FieldShape DIAGNOSTIC_FIELDS[] = {{scip::Diagnostic::kTagsFieldNumber, nullptr}};
constexpr MessageShape DIAGNOSTIC{DIAGNOSTIC_FIELDS};

constexpr FieldShape OCCURRENCE_FIELDS[] = {
    {scip::Occurrence::kRangeFieldNumber, nullptr},
    {scip::Occurrence::kEnclosingRangeFieldNumber, nullptr},
    {scip::Occurrence::kDiagnosticsFieldNumber, &DIAGNOSTIC},
    {scip::Occurrence::kSingleLineRangeFieldNumber, &SCALARS_ONLY},
    {scip::Occurrence::kMultiLineRangeFieldNumber, &SCALARS_ONLY},
    {scip::Occurrence::kSingleLineEnclosingRangeFieldNumber, &SCALARS_ONLY},
    {scip::Occurrence::kMultiLineEnclosingRangeFieldNumber, &SCALARS_ONLY},
};
constexpr MessageShape OCCURRENCE{OCCURRENCE_FIELDS};

constexpr FieldShape SIGNATURE_FIELDS[] = {{scip::Signature::kOccurrencesFieldNumber, &OCCURRENCE}};
constexpr MessageShape SIGNATURE{SIGNATURE_FIELDS};

constexpr FieldShape SYMBOL_INFORMATION_FIELDS[] = {
    {scip::SymbolInformation::kRelationshipsFieldNumber, &SCALARS_ONLY},
    {scip::SymbolInformation::kSignatureDocumentationFieldNumber, &SIGNATURE},
};
constexpr MessageShape SYMBOL_INFORMATION{SYMBOL_INFORMATION_FIELDS};

constexpr FieldShape DOCUMENT_FIELDS[] = {
    {scip::Document::kOccurrencesFieldNumber, &OCCURRENCE},
    {scip::Document::kSymbolsFieldNumber, &SYMBOL_INFORMATION},
};
constexpr MessageShape DOCUMENT{DOCUMENT_FIELDS};

const MessageShape& shape_of(const scip::Document&) { return DOCUMENT; }
const MessageShape& shape_of(const scip::SymbolInformation&) { return SYMBOL_INFORMATION; }

// Adds to `count` the values of the message at the stream's position, as the
// parser would build them (`shape` null for an unknown group), until the end
// of the stream's limit or an end-group tag. False once the count passes
// MAX_DECODED_VALUES; malformed bytes end the count and are left for the
// parser to report.
bool count_values(CodedInputStream& in, const MessageShape* shape, std::size_t& count, int depth) {
  while (const std::uint32_t tag = in.ReadTag()) {
    if (++count > MAX_DECODED_VALUES) return false;
    const auto wire_type = WireFormatLite::GetTagWireType(tag);
    if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) return true;
    if (wire_type == WireFormatLite::WIRETYPE_START_GROUP) {
      if (depth >= MAX_NESTING) return true;
      if (!count_values(in, nullptr, count, depth + 1)) return false;
      continue;
    }
    if (wire_type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) return true;
      continue;
    }
    const FieldShape* field = shape != nullptr ? shape->find(WireFormatLite::GetTagFieldNumber(tag)) : nullptr;
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return true;
    const auto limit = in.PushLimit(static_cast<int>(std::min<std::uint32_t>(length, INT_MAX)));
    if (field != nullptr && field->message != nullptr) {
      if (depth >= MAX_NESTING) return true;
      if (!count_values(in, field->message, count, depth + 1)) return false;
    } else if (field != nullptr) {
      // A packed list: one value per element.
      std::uint64_t value = 0;
      while (in.BytesUntilLimit() > 0 && in.ReadVarint64(&value)) {
        if (++count > MAX_DECODED_VALUES) return false;
      }
    }
    in.Skip(in.BytesUntilLimit());
    in.PopLimit(limit);
  }
  return true;
}

std::size_t counted_values(std::string_view bytes, const MessageShape& shape) {
  CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  std::size_t count = 0;
  count_values(in, &shape, count, 0);
  return count;
}

template <class Message>
void parse_message(std::string_view bytes, Message& message) {
  bool parsed = false;
  if (bytes.size() <= static_cast<std::size_t>(INT_MAX)) {
    // Count first: a few bytes per empty entry would otherwise decode into
    // gigabytes.
    if (counted_values(bytes, shape_of(message)) > MAX_DECODED_VALUES) {
      const std::string text = "more than " + std::to_string(MAX_DECODED_VALUES) + " values in one '" +
                               message.GetTypeName() + "'";
      throw OccurrenceDecodeError("protobuf decode failed: " + text,
                                  std::make_exception_ptr(DecodeError(text)));
    }
    // A string field holding invalid UTF-8 fails the parse, and protobuf also
    // writes a line about it to stderr; the failure is reported as an error
    // only.
    google::protobuf::LogSilencer silence;
    parsed = message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  if (!parsed) {
    const std::string text = "Error parsing message with type '" + message.GetTypeName() + "'";
    throw OccurrenceDecodeError("protobuf decode failed: " + text,
                                std::make_exception_ptr(DecodeError(text)));
  }
}

std::vector<std::int32_t> single_line(const scip::SingleLineRange& r) {
  return {r.line(), r.start_character(), r.end_character()};
}

std::vector<std::int32_t> multi_line(const scip::MultiLineRange& r) {
  return {r.start_line(), r.start_character(), r.end_line(), r.end_character()};
}

}  // namespace

std::size_t document_values(std::string_view bytes) { return counted_values(bytes, DOCUMENT); }

std::size_t symbol_information_values(std::string_view bytes) {
  return counted_values(bytes, SYMBOL_INFORMATION);
}

std::vector<std::int32_t> typed_range_to_wire(const scip::Occurrence& occ) {
  switch (occ.typed_range_case()) {
    case scip::Occurrence::kSingleLineRange: return single_line(occ.single_line_range());
    case scip::Occurrence::kMultiLineRange: return multi_line(occ.multi_line_range());
    default: return {};
  }
}

std::vector<std::string> split_backtick_aware_tokens(std::string_view symbol, int max_tokens) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  const std::size_t n = symbol.size();
  while (static_cast<int>(tokens.size()) < max_tokens && i < n) {
    while (i < n && symbol[i] == ' ') ++i;
    if (i == n) break;
    if (symbol[i] == '`') {
      const std::size_t close = symbol.find('`', i + 1);
      if (close == std::string_view::npos) {
        tokens.emplace_back(symbol.substr(i));
        break;
      }
      tokens.emplace_back(symbol.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const std::size_t end = std::min(symbol.find(' ', i), n);
      tokens.emplace_back(symbol.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

}  // namespace detail

std::string decompress_blob(std::string_view blob) {
  // The converter writes frames as a stream, so their header carries no
  // content size: decompress incrementally and stop at the bound. A frame
  // that does declare a size above the bound is refused up front.
  const unsigned long long declared = ZSTD_getFrameContentSize(blob.data(), blob.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared > MAX_DECOMPRESSED_BYTES) {
    detail::zstd_failure("frame declares " + std::to_string(declared) + " bytes, more than the limit of " +
                         std::to_string(MAX_DECOMPRESSED_BYTES));
  }
  if (blob.empty()) detail::zstd_failure("empty input, no zstd frame");

  // One context per thread, reset for each blob: a type hierarchy decodes
  // the relationships of thousands of symbols, and a fresh context (with its
  // window buffer) for each small blob cost far more than the decoding.
  thread_local const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(),
                                                                              ZSTD_freeDCtx);
  if (!ctx) throw std::bad_alloc();
  ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);

  ZSTD_inBuffer in{blob.data(), blob.size(), 0};
  std::string out;
  std::size_t last = 1;
  // The first piece of output is sized from the input (blobs of a few hundred
  // bytes are common), not a whole zstd block; later pieces double the size.
  const std::size_t first = std::clamp<std::size_t>(blob.size() * 8, 4096, ZSTD_DStreamOutSize());
  for (;;) {
    const std::size_t used = out.size();
    // One byte beyond the bound is allowed so that an overflow is seen.
    const std::size_t room = std::min(std::max(first, used), MAX_DECOMPRESSED_BYTES + 1 - used);
    out.resize(used + room);
    ZSTD_outBuffer ob{out.data() + used, room, 0};
    last = ZSTD_decompressStream(ctx.get(), &ob, &in);
    out.resize(used + ob.pos);
    if (ZSTD_isError(last)) detail::zstd_failure(ZSTD_getErrorName(last));
    if (out.size() > MAX_DECOMPRESSED_BYTES) {
      detail::zstd_failure("decompressed content exceeds the limit of " +
                           std::to_string(MAX_DECOMPRESSED_BYTES) + " bytes");
    }
    // A frame that ends with the input is done, even when its last byte
    // filled the piece exactly: another call would find no next frame and
    // answer that it needs input.
    if (last == 0 && in.pos == in.size) break;
    if (in.pos == in.size && ob.pos < room) break;  // all input read, all output flushed
  }
  if (last != 0) detail::zstd_failure("truncated zstd frame");
  return out;
}

std::vector<std::int32_t> occurrence_enclosing_range(const scip::Occurrence& occ) {
  switch (occ.typed_enclosing_range_case()) {
    case scip::Occurrence::kSingleLineEnclosingRange:
      return detail::single_line(occ.single_line_enclosing_range());
    case scip::Occurrence::kMultiLineEnclosingRange:
      return detail::multi_line(occ.multi_line_enclosing_range());
    default: return {occ.enclosing_range().begin(), occ.enclosing_range().end()};
  }
}

std::vector<std::int32_t> occurrence_range(const scip::Occurrence& occ) {
  std::vector<std::int32_t> typed = detail::typed_range_to_wire(occ);
  if (!typed.empty()) return typed;
  return {occ.range().begin(), occ.range().end()};
}

std::vector<ScipOccurrence> decode_occurrences(std::string_view blob) {
  const std::string bytes = decompress_blob(blob);
  scip::Document document;
  detail::parse_message(bytes, document);
  std::vector<ScipOccurrence> result;
  result.reserve(static_cast<std::size_t>(document.occurrences_size()));
  for (const scip::Occurrence& occ : document.occurrences()) {
    result.push_back(ScipOccurrence{
        .range = occurrence_range(occ),
        .symbol = occ.symbol(),
        .symbol_roles = occ.symbol_roles(),
        .enclosing_range = occurrence_enclosing_range(occ),
    });
  }
  return result;
}

std::vector<ScipRelationship> decode_relationships(std::string_view blob) {
  const std::string bytes = decompress_blob(blob);
  scip::SymbolInformation info;
  detail::parse_message(bytes, info);
  std::vector<ScipRelationship> result;
  result.reserve(static_cast<std::size_t>(info.relationships_size()));
  for (const scip::Relationship& rel : info.relationships()) {
    result.push_back(ScipRelationship{
        .symbol = rel.symbol(),
        .is_reference = rel.is_reference(),
        .is_implementation = rel.is_implementation(),
        .is_type_definition = rel.is_type_definition(),
        .is_definition = rel.is_definition(),
    });
  }
  return result;
}

std::array<std::int32_t, 4> scip_range_to_positions(const std::vector<std::int32_t>& range_values) {
  // Called for every occurrence: the quoted range is only built for an error.
  const auto shown = [&] {
    return common::repr_tuple(std::vector<long long>(range_values.begin(), range_values.end()));
  };
  std::array<std::int32_t, 4> positions{};
  if (range_values.size() == 4) {
    positions = {range_values[0], range_values[1], range_values[2], range_values[3]};
  } else if (range_values.size() == 3) {
    positions = {range_values[0], range_values[1], range_values[0], range_values[2]};
  } else {
    throw OccurrenceDecodeError("unexpected range length " + std::to_string(range_values.size()) + ": " +
                                shown());
  }
  if (std::any_of(positions.begin(), positions.end(), [](std::int32_t v) { return v < 0; })) {
    throw OccurrenceDecodeError("negative position in range: " + shown());
  }
  return positions;
}

std::optional<std::string> kind_name(std::optional<std::int64_t> kind) {
  if (!kind || *kind < INT_MIN || *kind > INT_MAX) return std::nullopt;
  const int number = static_cast<int>(*kind);
  if (!scip::SymbolInformation_Kind_IsValid(number)) return std::nullopt;
  return scip::SymbolInformation_Kind_Name(static_cast<scip::SymbolInformation_Kind>(number));
}

std::optional<SymbolPackage> parse_symbol_package(std::string_view symbol) {
  if (common::starts_with(symbol, "local ")) return std::nullopt;
  std::vector<std::string> tokens = detail::split_backtick_aware_tokens(symbol, 4);
  if (tokens.size() < 4) return std::nullopt;
  if (tokens[2] == detail::UNSPECIFIED_PACKAGE_TOKEN) return std::nullopt;
  return SymbolPackage{
      .manager = std::move(tokens[1]), .name = std::move(tokens[2]), .version = std::move(tokens[3])};
}

}  // namespace trevik::plinwick

std::size_t std::hash<trevik::plinwick::ScipOccurrence>::operator()(
    const trevik::plinwick::ScipOccurrence& o) const noexcept {
  using trevik::common::hash_sequence;
  return trevik::common::hash_values(hash_sequence(o.range), o.symbol, o.symbol_roles,
                                     hash_sequence(o.enclosing_range));
}

std::size_t std::hash<trevik::plinwick::ScipRelationship>::operator()(
    const trevik::plinwick::ScipRelationship& r) const noexcept {
  return trevik::common::hash_values(r.symbol, r.is_reference, r.is_implementation, r.is_type_definition,
                                     r.is_definition);
}

std::size_t std::hash<trevik::plinwick::SymbolPackage>::operator()(
    const trevik::plinwick::SymbolPackage& p) const noexcept {
  return trevik::common::hash_values(p.manager, p.name, p.version);
}
