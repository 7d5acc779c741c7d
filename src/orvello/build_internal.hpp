// Internals of the syntax build: the rows it copies forward and the prepared
// statements it writes and reads with.
// Seen only by src/orvello and its tests.
#pragma once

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

// Prepared statements on the scratch database, reused for every file.
struct ScratchWriter {
  explicit ScratchWriter(common::Database& scratch);
  common::Statement insert_file;
  common::Statement insert_symbol;
};

// Prepared statements on the previous snapshot, reused for every file.
struct PreviousReader {
  explicit PreviousReader(common::Database& previous);
  common::Statement file_rows;
  common::Statement symbols;
};

void insert_manifest_only(ScratchWriter& scratch, const CapturedFile& file, std::string_view state);
void insert_parsed(ScratchWriter& scratch, const syntax::ParsedSyntax& parsed);
// Every syntax_files row of the previous snapshot, by path, in one statement.
std::unordered_map<std::string, PreviousFileRow> previous_syntax_file_rows(PreviousReader& previous);
// Copies the rows of a run of reused files, in the given order: their
// syntax_files rows, then all their declarations through one statement on
// the previous snapshot (each file's in the previous snapshot's order).
void copy_previous_rows(PreviousReader& previous, ScratchWriter& scratch,
                        const std::vector<const PreviousFileRow*>& rows);

}  // namespace trevik::orvello::detail
