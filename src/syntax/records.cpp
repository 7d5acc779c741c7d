#include "syntax/records.hpp"

#include "common/digest.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace trevik::syntax {

std::string slice_text(std::string_view source, long long start, long long end) {
  const auto length = static_cast<long long>(source.size());
  if (start < 0) start += length;
  if (end < 0) end += length;
  if (start < 0) start = 0;
  if (end > length) end = length;
  if (start >= end) return std::string();
  return common::decode_utf8_strict(
      source.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      std::string_view kind) {
  const common::JsonArray payload = {std::string(file_path), std::string(file_hash), selection.start_byte,
                                     selection.end_byte, std::string(kind)};
  return "syntax:" + common::sha256_hex(common::write_json(payload, common::JsonStyle::Compact));
}

std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      DescriptorKind kind) {
  return syntax_id(file_path, file_hash, selection, symbols::to_string(kind));
}

namespace detail {

Span node_span(const Node& node) {
  const TSPoint start = node.start_point();
  const TSPoint end = node.end_point();
  return Span{node.start_byte(), node.end_byte(), start.row, start.column, end.row, end.column};
}

}  // namespace detail

}  // namespace trevik::syntax
