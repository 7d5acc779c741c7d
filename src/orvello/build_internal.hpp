// Internals of the syntax build: the rows it copies forward and the prepared
// statements it writes and reads with.
// Seen only by src/orvello and its tests.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sqlite.hpp"
#include "orvello/build.hpp"

namespace trevik::orvello::detail {

// The seven leading syntax_files values of a previous row.
struct PreviousFileRow {
  std::string file_path;
  std::optional<std::string> language;
  std::optional<std::string> file_hash;
  std::optional<std::string> parser_identity;
  std::int64_t in_scope = 1;
  std::string state;
  std::optional<std::string> reason;
};

// One captured file read and extracted: its rows, with the bytes and the
// parse tree while a caller keeps them; or the error that stopped it, with
// nothing else.
struct Extracted {
  std::optional<syntax::ParsedSyntax> parsed;
  std::string bytes;
  std::exception_ptr error;
};

// Reads and extracts one captured file, on any thread with a pool of its
// own. With `hook`, hands the file to it on this thread, the tree still
// warm from the parse, then lets the tree and the bytes go; `keep_tree`
// keeps them instead, for a caller that hands them over later. An error of
// the read, the extraction or the hook is the file's: it is returned, not
// raised.
Extracted extract_one(const CapturedFile& file, syntax::ParserPool& pool, bool keep_tree,
                      const OnParsed* hook = nullptr);

// syntax_files rows written through one statement at most. Each run of the
// statement checks the table's CHECK constraints, whose list of states
// SQLite builds as a table of its own every time: a row at a time, that
// was the larger part of the cost of a file row.
inline constexpr std::size_t FILE_ROW_BATCH = 64;

// A file's declarations go in through statements of 2, 4, ... up to
// SYMBOL_ROW_BATCH rows at once (the largest that fits what is left, the
// last one alone through the one-row statement): each run of a statement
// opens and closes its cursors on the table and its indexes and starts each
// insert from the trees' roots, which for one row was most of its cost.
inline constexpr std::size_t SYMBOL_ROW_BATCH = 32;

// Prepared statements on the scratch database, reused for every file. The
// syntax_files rows that insert_manifest_only and insert_parsed write (the
// build's own values, which meet the table's constraints) wait in
// `pending_files` and go in FILE_ROW_BATCH at a time, in order; the caller
// calls flush_files() before it writes any other file row, before it raises
// an error of its own and before it commits, so that whatever error their
// writing raises comes where it would have, and no other.
struct ScratchWriter {
  explicit ScratchWriter(common::Database& scratch);
  // Writes the waiting file rows.
  void flush_files();
  // Queues one file row, writing the queue once it holds a batch.
  void insert_file_later(std::int64_t rowid, PreviousFileRow row);

  common::Statement insert_file;
  common::Statement insert_files;  // FILE_ROW_BATCH rows at once
  common::Statement insert_symbol;
  // The statement for 2^(k+1) declarations at once, at k; made when first
  // wanted.
  common::Statement& insert_symbols(std::size_t rows);
  std::vector<std::pair<std::int64_t, PreviousFileRow>> pending_files;

 private:
  common::Database& scratch_;
  std::vector<std::optional<common::Statement>> insert_symbols_;
};

}  // namespace trevik::orvello::detail

namespace trevik::orvello {

struct PreviousRows {
  std::string path;  // the main database file they were read from
  // The whole-file copy of that file made as they were read, if any.
  std::optional<std::filesystem::path> file_copy;
  // Whether it holds the syntax tables alone; else whether it holds them
  // as a build makes them, beside other tables.
  bool syntax_only = false;
  bool syntax_tables_as_built = false;
  std::optional<std::int64_t> first_file_id;
  std::optional<std::int64_t> first_symbol_id;
  struct Row {
    std::int64_t rowid = 0;
    detail::PreviousFileRow row;
    bool scip_flagged = false;
  };
  std::vector<Row> rows;
};

}  // namespace trevik::orvello

namespace trevik::orvello::detail {

// Prepared statements on the previous snapshot, reused for every file.
struct PreviousReader {
  explicit PreviousReader(common::Database& previous);
  common::Statement file_rows;
  common::Statement symbols;
};

// Row ids. Only their order is seen by readers (a scan of syntax_symbols
// gives declarations file by file in manifest order, each file's in
// extraction order); their values leave room for later builds. A build from
// scratch gives the syntax_files row of manifest entry i the id
// file_row_id(i), spaced so that files added later fit between two rows,
// and declaration k of the file whose row has id r the id
// symbol_row_id(r, k), so that every file owns a block of ids wider than
// the declarations a file of at most MAX_SOURCE_BYTES can hold, in the
// order of its row id. A build that rewrites a few files in a copy of the
// previous snapshot then keeps that order without moving any other row.
inline constexpr int FILE_ID_SHIFT = 6;
inline constexpr int SYMBOL_ID_SHIFT = 21;
// File row ids stay below this, so that declaration ids fit in 63 bits.
inline constexpr std::int64_t FILE_ID_LIMIT = std::int64_t{1} << (62 - SYMBOL_ID_SHIFT);
std::int64_t file_row_id(std::size_t entry);
std::int64_t symbol_row_id(std::int64_t file_row, std::size_t ordinal);

void insert_manifest_only(ScratchWriter& scratch, std::int64_t rowid, const CapturedFile& file,
                          std::string_view state);
void insert_parsed(ScratchWriter& scratch, std::int64_t rowid, const syntax::ParsedSyntax& parsed);
// Every syntax_files row of the previous snapshot, by path, in one statement.
std::unordered_map<std::string, PreviousFileRow> previous_syntax_file_rows(PreviousReader& previous);
// Copies the rows of a run of reused files, in the given order, under the
// given file row ids: their syntax_files rows, then all their declarations
// through one statement on the previous snapshot (each file's in the
// previous snapshot's order).
void copy_previous_rows(PreviousReader& previous, ScratchWriter& scratch,
                        const std::vector<const PreviousFileRow*>& rows,
                        const std::vector<std::int64_t>& rowids);

}  // namespace trevik::orvello::detail
