// The syntax build: a fresh syntax-only database from a capture manifest, with
// rows of unchanged files copied forward from the previous snapshot.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sqlite.hpp"
#include "orvello/schema.hpp"
#include "syntax/syntax.hpp"

namespace trevik::orvello {

// Receives a captured file, the bytes of its scratch copy and a parse tree of
// those bytes. The tree is valid only during the call.
using OnParsed = std::function<void(const CapturedFile&, std::string_view, const syntax::Tree&)>;

struct BuildOptions {
  // The calling worker's parser cache.
  syntax::ParserPool& pool;
  // Read-only connection to the published snapshot; only read, never closed.
  common::Database* previous = nullptr;
  // Paths whose parse tree the caller wants through on_parsed.
  std::set<std::string> parse_for = {};
  OnParsed on_parsed = nullptr;
};

// Writes db_path (replacing any file there) with one syntax_files row per
// manifest entry and the declarations of every extracted or reused file, all
// in one transaction.
SyntaxBuildReport build_orvello(const std::filesystem::path& db_path, const SourceManifest& manifest,
                                const BuildOptions& options);

namespace detail {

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

}  // namespace detail

}  // namespace trevik::orvello
