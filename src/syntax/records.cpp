/*
 * Turns source bytes and syntax nodes into the values a declaration record holds: decoded text, a
 * span and a stable identifier. Both syntax_id overloads go through SyntaxIdWriter, so an id made
 * singly equals one from a writer reused across a file.
 */
#include "syntax/records.hpp"

#include "common/digest.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace trevik::syntax {

std::string slice_text(std::string_view source, long long start, long long end) {
  const auto length = static_cast<long long>(source.size());
  // With 10 bytes, bounds -3 and 10 select bytes 7 to 9.
  if (start < 0) start += length;
  if (end < 0) end += length;
  if (start < 0) start = 0;
  if (end > length) end = length;
  // Also catches an end still negative after the shift (-12 of 10 gives -2), before the casts to
  // unsigned.
  if (start >= end) return std::string();
  return common::decode_utf8_strict(
      source.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      std::string_view kind) {
  return detail::SyntaxIdWriter(file_path, file_hash)(selection, kind);
}

std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      DescriptorKind kind) {
  return syntax_id(file_path, file_hash, selection, symbols::to_string(kind));
}

namespace detail {

// Copies both arguments into the prefix as JSON text, so the writer may outlive them.
SyntaxIdWriter::SyntaxIdWriter(std::string_view file_path, std::string_view file_hash) {
  prefix_.push_back('[');
  prefix_ += common::json_string(file_path, common::JsonStyle::Compact);
  prefix_.push_back(',');
  prefix_ += common::json_string(file_hash, common::JsonStyle::Compact);
  prefix_.push_back(',');
}

std::string SyntaxIdWriter::operator()(const Span& selection, std::string_view kind) const {
  // The compact JSON array [file_path, file_hash, start, end, kind], as
  // common::write_json writes it.
  std::string payload = prefix_;
  // Only byte offsets enter the id; rows and columns do not.
  payload += std::to_string(selection.start_byte);
  payload.push_back(',');
  payload += std::to_string(selection.end_byte);
  payload.push_back(',');
  payload += common::json_string(kind, common::JsonStyle::Compact);
  payload.push_back(']');
  return "syntax:" + common::sha256_hex(payload);
}

std::string SyntaxIdWriter::operator()(const Span& selection, DescriptorKind kind) const {
  return (*this)(selection, symbols::to_string(kind));
}

Span node_span(const Node& node) {
  const TSPoint start = node.start_point();
  const TSPoint end = node.end_point();
  // Filled by position: all six fields share one type, so a swapped pair would still compile.
  return Span{node.start_byte(), node.end_byte(), start.row, start.column, end.row, end.column};
}

}  // namespace detail

}  // namespace trevik::syntax
