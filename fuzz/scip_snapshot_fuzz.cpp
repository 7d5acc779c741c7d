// The path of an indexer's output into a snapshot: the index file converted
// into the converter tables beside the syntax tables, then the snapshot
// finalised from them (the per-file SCIP flags and the facts row), as an
// index run does before it publishes.
#include "common/sqlite.hpp"
#include "orvello/finalize.hpp"
#include "orvello/schema.hpp"
#include "scip_input.hpp"

using namespace trevik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<::scip::Index> index = fuzz::scip_index(data, size);
  if (!index) return 0;
  common::Database db = common::Database::open(":memory:");
  db.exec(orvello::SYNTAX_SCHEMA);
  // Files the syntax pass saw, some of which the index may name.
  db.exec(
      "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state) VALUES "
      "('src/main.py', 'python', 'h', 'g', 1, 'parsed'), ('lib/a.ts', 'typescript', 'h', 'g', 1, 'partial')");
  (void)scip_convert::convert_index(*index, db, {.chunk_size = 3});
  (void)orvello::finalize_snapshot(
      db,
      {.generation = "g", .commit_sha = "c", .published_at = "p", .source_hash = "s", .scip_state = "ok"});
  return 0;
}
