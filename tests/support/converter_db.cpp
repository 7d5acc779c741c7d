/*
 * Builds SCIP protobuf messages from plain descriptions and passes them on along two paths. The
 * fill helpers each copy a description into a message. index_of assembles them into a whole index,
 * which write_converter_db hands to the converter library, while the blob functions put the same
 * helpers' output into a single message, serialize it and compress it. Since both paths share the
 * helpers, an occurrence or relationship is encoded by the same rules in a blob and in an index.
 * No state is kept between calls.
 */
#include "support/converter_db.hpp"

#include <stdexcept>

#include "plinwick/scip.pb.h"
#include "scip/scip_convert.hpp"

namespace trevik::test_support {
namespace {

void set_typed(const std::vector<std::int32_t>& r, scip::SingleLineRange* (scip::Occurrence::*single)(),
               scip::MultiLineRange* (scip::Occurrence::*multi)(), scip::Occurrence& occ) {
  // Must come before either accessor is called: a protobuf mutable_ call marks its field as
  // present, even if nothing is stored in it.
  if (r.empty()) return;
  if (r.size() == 3) {
    scip::SingleLineRange* s = (occ.*single)();
    s->set_line(r[0]);
    s->set_start_character(r[1]);
    s->set_end_character(r[2]);
  } else if (r.size() == 4) {
    scip::MultiLineRange* m = (occ.*multi)();
    m->set_start_line(r[0]);
    m->set_start_character(r[1]);
    m->set_end_line(r[2]);
    m->set_end_character(r[3]);
  } else {
    throw std::invalid_argument("a typed range has three or four values");
  }
}

// The packed and typed forms are copied independently and never compared, so a description may
// give one, both or two that disagree. Only the typed form has its number of values checked.
void fill_occurrence(const ConverterOccurrence& spec, scip::Occurrence& occ) {
  for (std::int32_t v : spec.packed_range) occ.add_range(v);
  set_typed(spec.range, &scip::Occurrence::mutable_single_line_range,
            &scip::Occurrence::mutable_multi_line_range, occ);
  occ.set_symbol(spec.symbol);
  occ.set_symbol_roles(spec.symbol_roles);
  for (std::int32_t v : spec.packed_enclosing_range) occ.add_enclosing_range(v);
  set_typed(spec.enclosing_range, &scip::Occurrence::mutable_single_line_enclosing_range,
            &scip::Occurrence::mutable_multi_line_enclosing_range, occ);
}

void fill_relationships(const std::vector<ConverterRelationship>& relationships,
                        scip::SymbolInformation& info) {
  for (const ConverterRelationship& r : relationships) {
    scip::Relationship* rel = info.add_relationships();
    rel->set_symbol(r.symbol);
    rel->set_is_reference(r.is_reference);
    rel->set_is_implementation(r.is_implementation);
    rel->set_is_type_definition(r.is_type_definition);
    rel->set_is_definition(r.is_definition);
  }
}

void fill_symbol(const ConverterSymbol& spec, scip::SymbolInformation& info) {
  info.set_symbol(spec.symbol);
  info.set_kind(static_cast<scip::SymbolInformation::Kind>(spec.kind));
  info.set_display_name(spec.display_name);
  for (const std::string& line : spec.documentation) info.add_documentation(line);
  info.set_enclosing_symbol(spec.enclosing_symbol);
  fill_relationships(spec.relationships, info);
}

std::string compressed(const google::protobuf::MessageLite& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) throw std::runtime_error("protobuf serialization failed");
  return scip_convert::zstd_stream_compress(bytes);
}

// The index `wanted` describes. Symbol information belongs to documents in
// an index; the described symbols travel with the first document.
scip::Index index_of(const ConverterIndex& wanted) {
  // Checked up front because the symbol loop below takes document 0, which must exist. An index
  // with neither documents nor symbols passes and comes out empty.
  if (wanted.documents.empty() && !wanted.symbols.empty()) {
    throw std::invalid_argument("symbol information needs a document to carry it");
  }
  scip::Index index;
  for (const ConverterDocument& d : wanted.documents) {
    scip::Document* document = index.add_documents();
    document->set_relative_path(d.relative_path);
    document->set_language(d.language);
    document->set_text(d.text);
    document->set_position_encoding(static_cast<scip::PositionEncoding>(d.position_encoding));
    for (const ConverterOccurrence& o : d.occurrences) fill_occurrence(o, *document->add_occurrences());
  }
  for (const ConverterSymbol& s : wanted.symbols) fill_symbol(s, *index.mutable_documents(0)->add_symbols());
  return index;
}

}  // namespace

std::string zstd_stream_compress(std::string_view bytes) { return scip_convert::zstd_stream_compress(bytes); }

std::string occurrences_blob(const std::vector<ConverterOccurrence>& occurrences) {
  // Path, language and text stay unset, and the occurrences keep the caller's order.
  scip::Document document;
  for (const ConverterOccurrence& spec : occurrences) fill_occurrence(spec, *document.add_occurrences());
  return compressed(document);
}

std::string relationships_blob(const std::vector<ConverterRelationship>& relationships) {
  scip::SymbolInformation info;
  fill_relationships(relationships, info);
  return compressed(info);
}

void write_converter_db(const std::filesystem::path& path, const ConverterIndex& index) {
  scip_convert::write_index_db(
      index_of(index), path,
      {.chunk_size = index.chunk_size, .write_relationships = index.write_relationships});
}

}  // namespace trevik::test_support
