/*
 * Reads a SCIP index file into memory and turns it into a new SQLite database. read_index_file
 * checks and decodes the file; write_index_db then has a temporary database filled by
 * convert_index, which runs a Writer once, and the finished file takes the place of the target.
 * The Writer stores the symbol descriptions of the kept documents first, then each document with
 * its chunks, mentions and enclosing ranges. Its map from symbol to row id joins the two stages.
 * Message blobs pass through zstd_stream_compress before they are stored.
 */
#include "scip/scip_convert.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "plinwick/plinwick.hpp"
#include "plinwick/scip.pb.h"

namespace trevik::scip_convert {
namespace {

// No foreign keys are declared: the id columns agree because the Writer fills them from the row
// ids it has just inserted. The UNIQUE columns make a repeated path or symbol fail its insert, so
// both are filtered out beforehand.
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

// (start line, start char, end line, end char).
using Positions = std::array<std::int32_t, 4>;

// The space belongs to the prefix: "local 3" is local, "locals" is not.
bool is_local(std::string_view symbol) { return symbol.starts_with("local "); }

// Positions of a packed range of three or four non-negative values, else none.
std::optional<Positions> positions_of(const std::vector<std::int32_t>& r) {
  if (r.size() != 3 && r.size() != 4) return std::nullopt;
  if (std::any_of(r.begin(), r.end(), [](std::int32_t v) { return v < 0; })) return std::nullopt;
  // Three values are a range within one line, whose end line is left out: {7, 4, 9} becomes {7, 4,
  // 7, 9}.
  if (r.size() == 3) return Positions{r[0], r[1], r[0], r[2]};
  return Positions{r[0], r[1], r[2], r[3]};
}

// Protobuf text fields without presence read as empty when unset; such a value is stored as NULL.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// An unspecified or unknown encoding gives NULL, so a new enum value does not stop the conversion.
std::optional<std::string> encoding_text(int encoding) {
  switch (encoding) {
    case ::scip::UTF8CodeUnitOffsetFromLineStart: return "UTF-8";
    case ::scip::UTF16CodeUnitOffsetFromLineStart: return "UTF-16";
    case ::scip::UTF32CodeUnitOffsetFromLineStart: return "UTF-32";
    default: return std::nullopt;
  }
}

// Serializes the message, then compresses it as one frame. Readers of the blob columns must
// decompress first and parse second.
std::string compressed(const google::protobuf::MessageLite& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) throw ConvertError("protobuf serialization failed");
  return zstd_stream_compress(bytes);
}

// Pairs an occurrence with its unpacked range, so sorting moves small records instead of messages.
// The pointer leads into the index, which must outlive it.
struct SortedOccurrence {
  Positions key;
  const ::scip::Occurrence* occurrence;
};

// SQLite refuses new bindings on a statement that was stepped and not reset, so each reuse of a
// prepared statement goes through here. It returns its argument to let bind and run be chained.
common::Statement& fresh(common::Statement& statement) {
  statement.reset();
  return statement;
}

// Serves a single run: a second one on the same database would fail at creating the tables. The
// database and the options are held by reference and must outlive it.
class Writer {
 public:
  Writer(common::Database& db, const ConvertOptions& options) : db_(db), options_(options) {}

  ConvertSummary run(const ::scip::Index& index) {
    db_.exec(SCHEMA);
    // Prepared after the schema has run, because SQLite looks up the tables when it prepares a
    // statement.
    insert_symbol_ = db_.prepare(
        "INSERT INTO global_symbols (symbol, display_name, kind, documentation, signature, "
        "enclosing_symbol, relationships) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert_bare_symbol_ = db_.prepare("INSERT INTO global_symbols (symbol) VALUES (?)");
    insert_document_ = db_.prepare(
        "INSERT INTO documents (language, relative_path, position_encoding, text) VALUES (?, ?, ?, ?)");
    insert_chunk_ = db_.prepare(
        "INSERT INTO chunks (document_id, chunk_index, start_line, end_line, occurrences) "
        "VALUES (?, ?, ?, ?, ?)");
    // A symbol often occurs several times in a chunk with the same roles; OR IGNORE keeps one row
    // for them instead of failing on the primary key.
    insert_mention_ =
        db_.prepare("INSERT OR IGNORE INTO mentions (chunk_id, symbol_id, role) VALUES (?, ?, ?)");
    insert_enclosing_ = db_.prepare(
        "INSERT INTO defn_enclosing_ranges (document_id, symbol_id, start_line, start_char, end_line, "
        "end_char) VALUES (?, ?, ?, ?, ?, ?)");

    std::vector<const ::scip::Document*> documents;
    std::set<std::string> seen_paths;
    for (const ::scip::Document& d : index.documents()) {
      // The first document with a path wins. A repeated one is left out of both loops below, so
      // its symbol descriptions are dropped along with its occurrences.
      if (seen_paths.insert(d.relative_path()).second) {
        documents.push_back(&d);
      } else {
        summary_.warnings.push_back("warning: skipping repeated document " + common::repr(d.relative_path()));
      }
    }

    common::Transaction tx(db_);
    // Descriptions of all documents go in before any occurrence. Otherwise a document mentioning a
    // symbol that a later one describes would give it a bare row, and the description would then
    // be skipped as already known.
    for (const ::scip::Document* d : documents) {
      for (const ::scip::SymbolInformation& info : d->symbols()) add_symbol_information(info);
    }
    for (const ::scip::Document* d : documents) add_document(*d);
    tx.commit();
    summary_.documents = documents.size();
    // Counts described and bare symbols alike, as both kinds of insert add to the map.
    summary_.symbols = symbol_ids_.size();
    return summary_;
  }

 private:
  void add_symbol_information(const ::scip::SymbolInformation& info) {
    // The first description of a symbol wins; inserting another would break the UNIQUE constraint.
    if (is_local(info.symbol()) || symbol_ids_.count(info.symbol())) return;
    std::optional<std::string> documentation;
    if (!info.documentation().empty()) {
      documentation = common::join({info.documentation().begin(), info.documentation().end()}, "\n");
    }
    std::optional<std::string> signature;
    if (info.has_signature_documentation()) signature = compressed(info.signature_documentation());
    std::optional<std::string> relationships;
    // A repeated field cannot be serialized alone, so the relationships are wrapped in an
    // otherwise empty SymbolInformation. Readers must parse the blob as that type.
    if (options_.write_relationships && !info.relationships().empty()) {
      ::scip::SymbolInformation only_relationships;
      *only_relationships.mutable_relationships() = info.relationships();
      relationships = compressed(only_relationships);
    }
    common::Statement& stmt = fresh(insert_symbol_);
    stmt.bind(1, info.symbol());
    stmt.bind(2, non_empty(info.display_name()));
    if (info.kind() == ::scip::SymbolInformation::UnspecifiedKind) {
      stmt.bind(3, nullptr);
    } else {
      stmt.bind(3, static_cast<std::int64_t>(info.kind()));
    }
    stmt.bind(4, documentation);
    bind_blob(stmt, 5, signature);
    stmt.bind(6, non_empty(info.enclosing_symbol()));
    bind_blob(stmt, 7, relationships);
    stmt.run();
    // The row id must be read before another insert replaces it.
    symbol_ids_[info.symbol()] = db_.last_insert_rowid();
  }

  static void bind_blob(common::Statement& stmt, int index, const std::optional<std::string>& bytes) {
    if (bytes) {
      stmt.bind(index, common::Blob{*bytes});
    } else {
      stmt.bind(index, nullptr);
    }
  }

  // Returns the row id of a symbol, adding a bare row at its first mention if no document
  // described it. Callers must sort out local symbols first, since this does not check for them.
  std::int64_t symbol_id(const std::string& symbol) {
    auto it = symbol_ids_.find(symbol);
    if (it != symbol_ids_.end()) return it->second;
    fresh(insert_bare_symbol_).bind(1, symbol).run();
    const std::int64_t id = db_.last_insert_rowid();
    symbol_ids_[symbol] = id;
    return id;
  }

  void add_document(const ::scip::Document& d) {
    fresh(insert_document_)
        .bind_all(non_empty(d.language()), d.relative_path(), encoding_text(d.position_encoding()),
                  non_empty(d.text()))
        .run();
    const std::int64_t document_id = db_.last_insert_rowid();

    std::vector<SortedOccurrence> occurrences;
    for (const ::scip::Occurrence& o : d.occurrences()) {
      // An occurrence without a usable range is left out here, and so from the chunks, the
      // mentions and the enclosing ranges.
      if (auto key = positions_of(plinwick::occurrence_range(o))) occurrences.push_back({*key, &o});
    }
    // Arrays compare element by element, so the start line decides first and the chunking below
    // can rely on ascending lines. Stability keeps occurrences with equal range and symbol in
    // index order, which makes the output repeatable.
    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const SortedOccurrence& a, const SortedOccurrence& b) {
                       if (a.key != b.key) return a.key < b.key;
                       return a.occurrence->symbol() < b.occurrence->symbol();
                     });

    // A chunk size of 0 counts as 1: each chunk then has at least one occurrence, begin advances,
    // and end - 1 is a valid position.
    const std::size_t size = std::max<std::size_t>(options_.chunk_size, 1);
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
    ::scip::Document chunk;
    for (std::size_t i = begin; i < end; ++i) *chunk.add_occurrences() = *occurrences[i].occurrence;
    const std::string blob = compressed(chunk);
    fresh(insert_chunk_)
        .bind_all(document_id, chunk_index, static_cast<std::int64_t>(occurrences[begin].key[0]),
                  static_cast<std::int64_t>(occurrences[end - 1].key[0]), common::Blob{blob})
        .run();
    // Taken before the loop below, whose inserts change the last row id.
    const std::int64_t chunk_id = db_.last_insert_rowid();
    ++summary_.chunks;

    for (std::size_t i = begin; i < end; ++i) {
      const ::scip::Occurrence& o = *occurrences[i].occurrence;
      if (is_local(o.symbol())) continue;
      const std::int64_t sid = symbol_id(o.symbol());
      // The role column holds the whole bit set, so one symbol can have several rows per chunk,
      // and a query for definitions has to test the bit.
      fresh(insert_mention_).bind_all(chunk_id, sid, static_cast<std::int64_t>(o.symbol_roles())).run();
      if ((o.symbol_roles() & ::scip::Definition) == 0) continue;
      // A definition whose enclosing range is absent or malformed keeps its mention and gets no
      // row here.
      if (auto enclosing = positions_of(plinwick::occurrence_enclosing_range(o))) {
        fresh(insert_enclosing_)
            .bind_all(document_id, sid, static_cast<std::int64_t>((*enclosing)[0]),
                      static_cast<std::int64_t>((*enclosing)[1]), static_cast<std::int64_t>((*enclosing)[2]),
                      static_cast<std::int64_t>((*enclosing)[3]))
            .run();
      }
    }
  }

  common::Database& db_;
  const ConvertOptions& options_;
  common::Statement insert_symbol_;
  common::Statement insert_bare_symbol_;
  common::Statement insert_document_;
  common::Statement insert_chunk_;
  common::Statement insert_mention_;
  common::Statement insert_enclosing_;
  // Row id of each global symbol written so far. Any code that inserts into global_symbols must
  // add to it, or the next mention would try to insert the symbol again.
  std::map<std::string, std::int64_t> symbol_ids_;
  ConvertSummary summary_;
};

// Removes a temporary database and the journal SQLite may have left beside it.
// The rollback journal a failed write may leave beside the database.
void remove_journal(const std::filesystem::path& path) {
  // The error_code overload does not throw, so the exception being handled by the caller survives.
  // A journal that does not exist is no error either.
  std::error_code ignored;
  std::filesystem::remove(path.string() + "-journal", ignored);
}

}  // namespace

ConvertSummary convert_index(const ::scip::Index& index, common::Database& db,
                             const ConvertOptions& options) {
  return Writer(db, options).run(index);
}

ConvertSummary write_index_db(const ::scip::Index& index, const std::filesystem::path& path,
                              const ConvertOptions& options) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec)
    throw ConvertError("cannot write " + common::repr(path.string()) + ": " +
                       common::errno_message(ec.value()));
  ConvertSummary summary;
  try {
    common::replace_file(target,
                         [&](const std::filesystem::path& temporary) {
                           try {
                             // The database is local to this block, so it is closed before
                             // replace_file goes on. On an exception it is closed before the
                             // handler removes the journal.
                             common::Database db =
                                 common::Database::open(temporary, common::Database::Mode::ReadWrite);
                             summary = convert_index(index, db, options);
                           } catch (...) {
                             remove_journal(temporary);
                             throw;
                           }
                         },
                         {.mode = 0644});
  } catch (const common::OSError& error) {
    // Just system errors are reworded here; a ConvertError from the conversion passes through with
    // its own message.
    throw ConvertError("cannot write " + common::repr(path.string()) + ": " + error.what());
  }
  return summary;
}

::scip::Index read_index_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  common::Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw ConvertError("cannot read index: " + common::errno_message(errno, name));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    throw ConvertError("cannot read index: " + common::errno_message(errno, name));
  // A directory can be opened read-only, and a pipe has no meaningful size; both are refused
  // before the size check relies on st_size.
  if (!S_ISREG(info.st_mode))
    throw ConvertError("cannot read index " + common::repr(name) + ": not a regular file");
  // Refuses an oversized file before reading any of it. The loop below checks again, because the
  // file can grow after fstat.
  if (static_cast<std::uintmax_t>(info.st_size) > MAX_INDEX_BYTES) {
    throw ConvertError("cannot read index " + common::repr(name) + ": " + std::to_string(info.st_size) +
                       " bytes is more than the limit of " + std::to_string(MAX_INDEX_BYTES));
  }
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      throw ConvertError("cannot read index: " + common::errno_message(errno, name));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > MAX_INDEX_BYTES) {
      throw ConvertError("cannot read index " + common::repr(name) + ": more than " +
                         std::to_string(MAX_INDEX_BYTES) + " bytes");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::scip::Index index;
  // The cast to int loses nothing: MAX_INDEX_BYTES is the largest 32-bit int, and the loop above
  // keeps the size within it.
  if (!index.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw ConvertError("cannot decode index " + common::repr(name) +
                       ": not a SCIP index (protobuf decode failed)");
  }
  // Every indexer writes its metadata; a file that decodes to nothing (an
  // empty file, or bytes that happen to parse as unknown fields only) is not
  // an index, and converting it would pass an indexer failure off as an index
  // without documents.
  if (!index.has_metadata() && index.documents().empty() && index.external_symbols().empty()) {
    throw ConvertError("cannot convert index " + common::repr(name) +
                       ": it is empty (no metadata and no documents)");
  }
  return index;
}

std::string zstd_stream_compress(std::string_view bytes) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) throw std::bad_alloc();
  // Must be set before compression starts. With the whole input given in a first call that also
  // ends the frame, zstd knows the size and would otherwise write it into the header.
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0);
  std::string out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  const std::size_t step = ZSTD_CStreamOutSize();
  // Each pass adds room for one step, lets zstd fill it and trims the text to what was written.
  // The input position is kept in `in`, so the next call continues there; empty input still yields
  // a complete frame.
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + step);
    // The pointer is taken anew each time, since resize may have moved the text.
    ZSTD_outBuffer ob{out.data() + used, step, 0};
    const std::size_t remaining = ZSTD_compressStream2(ctx.get(), &ob, &in, ZSTD_e_end);
    out.resize(used + ob.pos);
    // An error code is a nonzero size, so without this test it would be taken for output still to
    // be flushed.
    if (ZSTD_isError(remaining))
      throw ConvertError(std::string("zstd compression failed: ") + ZSTD_getErrorName(remaining));
    // Zero means that the frame is finished and fully flushed.
    if (remaining == 0) break;
  }
  return out;
}

}  // namespace trevik::scip_convert
