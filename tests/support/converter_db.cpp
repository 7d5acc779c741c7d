#include "support/converter_db.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "plinwick/scip.pb.h"

namespace trevik::test_support {
namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE documents (
  id INTEGER PRIMARY KEY,
  language TEXT,
  relative_path TEXT NOT NULL UNIQUE,
  position_encoding TEXT,
  text TEXT
);
CREATE TABLE chunks (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL,
  chunk_index INTEGER NOT NULL,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  occurrences BLOB NOT NULL
);
CREATE TABLE global_symbols (
  id INTEGER PRIMARY KEY,
  symbol TEXT NOT NULL UNIQUE,
  display_name TEXT,
  kind INTEGER,
  documentation TEXT,
  signature BLOB,
  enclosing_symbol TEXT,
  relationships BLOB
);
CREATE TABLE mentions (
  chunk_id INTEGER NOT NULL,
  symbol_id INTEGER NOT NULL,
  role INTEGER NOT NULL,
  PRIMARY KEY (chunk_id, symbol_id, role)
);
CREATE TABLE defn_enclosing_ranges (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL,
  symbol_id INTEGER NOT NULL,
  start_line INTEGER NOT NULL,
  start_char INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  end_char INTEGER NOT NULL
);
CREATE INDEX idx_chunks_doc_lines ON chunks(document_id, start_line, end_line);
CREATE INDEX idx_chunks_doc ON chunks(document_id);
CREATE INDEX idx_mentions_symbol_role ON mentions(symbol_id, role);
CREATE INDEX idx_defn_symbol ON defn_enclosing_ranges(symbol_id);
CREATE INDEX idx_defn_doc_lines ON defn_enclosing_ranges(document_id, start_line, end_line);
CREATE INDEX idx_global_symbols_symbol ON global_symbols(symbol);
)sql";

using Positions = std::array<std::int32_t, 4>;

bool is_local(std::string_view symbol) { return symbol.starts_with("local "); }

// (start line, start char, end line, end char) of a packed range of three or
// four non-negative values, else none.
std::optional<Positions> positions_of(const std::vector<std::int32_t>& r) {
  if (r.size() != 3 && r.size() != 4) return std::nullopt;
  if (std::any_of(r.begin(), r.end(), [](std::int32_t v) { return v < 0; })) return std::nullopt;
  if (r.size() == 3) return Positions{r[0], r[1], r[0], r[2]};
  return Positions{r[0], r[1], r[2], r[3]};
}

std::optional<Positions> effective_range(const std::vector<std::int32_t>& typed,
                                         const std::vector<std::int32_t>& packed) {
  return positions_of(typed.empty() ? packed : typed);
}

void set_typed(const std::vector<std::int32_t>& r, scip::SingleLineRange* (scip::Occurrence::*single)(),
               scip::MultiLineRange* (scip::Occurrence::*multi)(), scip::Occurrence& occ) {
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

void fill_occurrence(const OccurrenceSpec& spec, scip::Occurrence& occ) {
  for (std::int32_t v : spec.packed_range) occ.add_range(v);
  set_typed(spec.range, &scip::Occurrence::mutable_single_line_range,
            &scip::Occurrence::mutable_multi_line_range, occ);
  occ.set_symbol(spec.symbol);
  occ.set_symbol_roles(spec.symbol_roles);
  for (std::int32_t v : spec.packed_enclosing_range) occ.add_enclosing_range(v);
  set_typed(spec.enclosing_range, &scip::Occurrence::mutable_single_line_enclosing_range,
            &scip::Occurrence::mutable_multi_line_enclosing_range, occ);
}

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> encoding_text(int encoding) {
  switch (encoding) {
    case scip::UTF8CodeUnitOffsetFromLineStart:
      return "UTF-8";
    case scip::UTF16CodeUnitOffsetFromLineStart:
      return "UTF-16";
    case scip::UTF32CodeUnitOffsetFromLineStart:
      return "UTF-32";
    default:
      return std::nullopt;
  }
}

std::string serialized(const google::protobuf::MessageLite& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) throw std::runtime_error("protobuf serialization failed");
  return bytes;
}

struct SortedOccurrence {
  Positions key;
  const OccurrenceSpec* spec;
};

class Writer {
 public:
  Writer(common::Database& db, const ConverterIndex& index) : db_(db), index_(index) {}

  void run() {
    db_.exec(SCHEMA);
    insert_symbol_ = db_.prepare(
        "INSERT INTO global_symbols (symbol, display_name, kind, documentation, signature, "
        "enclosing_symbol, relationships) VALUES (?, ?, ?, ?, NULL, ?, ?)");
    insert_bare_symbol_ = db_.prepare("INSERT INTO global_symbols (symbol) VALUES (?)");
    insert_document_ = db_.prepare(
        "INSERT INTO documents (language, relative_path, position_encoding, text) VALUES (?, ?, ?, ?)");
    insert_chunk_ = db_.prepare(
        "INSERT INTO chunks (document_id, chunk_index, start_line, end_line, occurrences) "
        "VALUES (?, ?, ?, ?, ?)");
    insert_mention_ = db_.prepare("INSERT OR IGNORE INTO mentions (chunk_id, symbol_id, role) VALUES (?, ?, ?)");
    insert_enclosing_ = db_.prepare(
        "INSERT INTO defn_enclosing_ranges (document_id, symbol_id, start_line, start_char, end_line, "
        "end_char) VALUES (?, ?, ?, ?, ?, ?)");
    common::Transaction tx(db_);
    for (const SymbolSpec& s : index_.symbols) add_symbol_information(s);
    std::set<std::string> seen_paths;
    for (const DocumentSpec& d : index_.documents) {
      if (!seen_paths.insert(d.relative_path).second) continue;  // repeated path: skipped
      add_document(d);
    }
    tx.commit();
  }

 private:
  void add_symbol_information(const SymbolSpec& s) {
    if (is_local(s.symbol) || symbol_ids_.count(s.symbol)) return;
    std::optional<std::string> documentation;
    if (!s.documentation.empty()) documentation = common::join(s.documentation, "\n");
    std::optional<std::string> relationships;
    if (index_.write_relationships && !s.relationships.empty()) {
      relationships = relationships_blob(s.relationships);
    }
    common::Statement& stmt = fresh(insert_symbol_);
    stmt.bind(1, s.symbol);
    stmt.bind(2, non_empty(s.display_name));
    if (s.kind == 0) {
      stmt.bind(3, nullptr);
    } else {
      stmt.bind(3, static_cast<std::int64_t>(s.kind));
    }
    stmt.bind(4, documentation);
    stmt.bind(5, non_empty(s.enclosing_symbol));
    if (relationships) {
      stmt.bind(6, common::Blob{*relationships});
    } else {
      stmt.bind(6, nullptr);
    }
    stmt.run();
    symbol_ids_[s.symbol] = db_.last_insert_rowid();
  }

  std::int64_t symbol_id(const std::string& symbol) {
    auto it = symbol_ids_.find(symbol);
    if (it != symbol_ids_.end()) return it->second;
    fresh(insert_bare_symbol_).bind(1, symbol).run();
    const std::int64_t id = db_.last_insert_rowid();
    symbol_ids_[symbol] = id;
    return id;
  }

  void add_document(const DocumentSpec& d) {
    fresh(insert_document_)
        .bind_all(non_empty(d.language), d.relative_path, encoding_text(d.position_encoding), non_empty(d.text))
        .run();
    const std::int64_t document_id = db_.last_insert_rowid();

    std::vector<SortedOccurrence> occurrences;
    for (const OccurrenceSpec& o : d.occurrences) {
      if (auto key = effective_range(o.range, o.packed_range)) occurrences.push_back({*key, &o});
    }
    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const SortedOccurrence& a, const SortedOccurrence& b) {
                       if (a.key != b.key) return a.key < b.key;
                       return a.spec->symbol < b.spec->symbol;
                     });

    const std::size_t size = std::max<std::size_t>(index_.chunk_size, 1);
    std::size_t begin = 0;
    std::int64_t chunk_index = 0;
    while (begin < occurrences.size()) {
      std::size_t end = std::min(begin + size, occurrences.size());
      while (end < occurrences.size() && occurrences[end].key[0] == occurrences[end - 1].key[0]) ++end;
      add_chunk(document_id, chunk_index++, occurrences, begin, end);
      begin = end;
    }
  }

  void add_chunk(std::int64_t document_id, std::int64_t chunk_index,
                 const std::vector<SortedOccurrence>& occurrences, std::size_t begin, std::size_t end) {
    std::vector<OccurrenceSpec> specs;
    for (std::size_t i = begin; i < end; ++i) specs.push_back(*occurrences[i].spec);
    const std::string blob = occurrences_blob(specs);
    common::Statement& insert_chunk = fresh(insert_chunk_);
    insert_chunk.bind(1, document_id);
    insert_chunk.bind(2, chunk_index);
    insert_chunk.bind(3, static_cast<std::int64_t>(occurrences[begin].key[0]));
    insert_chunk.bind(4, static_cast<std::int64_t>(occurrences[end - 1].key[0]));
    insert_chunk.bind(5, common::Blob{blob});
    insert_chunk.run();
    const std::int64_t chunk_id = db_.last_insert_rowid();

    for (std::size_t i = begin; i < end; ++i) {
      const OccurrenceSpec& o = *occurrences[i].spec;
      if (is_local(o.symbol)) continue;
      const std::int64_t sid = symbol_id(o.symbol);
      fresh(insert_mention_)
          .bind_all(chunk_id, sid, static_cast<std::int64_t>(o.symbol_roles))
          .run();
      if ((o.symbol_roles & scip::Definition) == 0) continue;
      if (auto enclosing = effective_range(o.enclosing_range, o.packed_enclosing_range)) {
        fresh(insert_enclosing_)
            .bind_all(document_id, sid, static_cast<std::int64_t>((*enclosing)[0]),
                      static_cast<std::int64_t>((*enclosing)[1]),
                      static_cast<std::int64_t>((*enclosing)[2]),
                      static_cast<std::int64_t>((*enclosing)[3]))
            .run();
      }
    }
  }

  static common::Statement& fresh(common::Statement& statement) {
    statement.reset();
    return statement;
  }

  common::Database& db_;
  const ConverterIndex& index_;
  common::Statement insert_symbol_;
  common::Statement insert_bare_symbol_;
  common::Statement insert_document_;
  common::Statement insert_chunk_;
  common::Statement insert_mention_;
  common::Statement insert_enclosing_;
  std::map<std::string, std::int64_t> symbol_ids_;
};

}  // namespace

std::string zstd_stream_compress(std::string_view bytes) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0);
  std::string out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  const std::size_t step = ZSTD_CStreamOutSize();
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + step);
    ZSTD_outBuffer ob{out.data() + used, step, 0};
    const std::size_t remaining = ZSTD_compressStream2(ctx.get(), &ob, &in, ZSTD_e_end);
    out.resize(used + ob.pos);
    if (ZSTD_isError(remaining)) throw std::runtime_error(ZSTD_getErrorName(remaining));
    if (remaining == 0) break;
  }
  return out;
}

std::string occurrences_blob(const std::vector<OccurrenceSpec>& occurrences) {
  scip::Document document;
  for (const OccurrenceSpec& spec : occurrences) fill_occurrence(spec, *document.add_occurrences());
  return zstd_stream_compress(serialized(document));
}

std::string relationships_blob(const std::vector<RelationshipSpec>& relationships) {
  scip::SymbolInformation info;
  for (const RelationshipSpec& r : relationships) {
    scip::Relationship* rel = info.add_relationships();
    rel->set_symbol(r.symbol);
    rel->set_is_reference(r.is_reference);
    rel->set_is_implementation(r.is_implementation);
    rel->set_is_type_definition(r.is_type_definition);
    rel->set_is_definition(r.is_definition);
  }
  return zstd_stream_compress(serialized(info));
}

void write_converter_db(const std::filesystem::path& path, const ConverterIndex& index) {
  std::filesystem::remove(path);
  common::Database db = common::Database::open(path);
  Writer(db, index).run();
  db.close();
}

}  // namespace trevik::test_support
