/*
 * Merges a syntax database into the snapshot database and completes it. copy_syntax_tables brings
 * the file and symbol rows over; finalize_snapshot then derives from the converter rows which
 * files have outlines and definitions, marks those files in syntax_files and sums everything up in
 * the one trevik_snapshot row. It must therefore run after both the copy and the filling of the
 * converter tables. restamp_snapshot later changes only that row's run-specific fields, and
 * same_syntax_rows compares the syntax tables of two attached databases.
 */
#include "orvello/finalize.hpp"

#include <utility>
#include <vector>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "orvello/probes.hpp"
#include "plinwick/plinwick.hpp"
#include "orvello/finalize_internal.hpp"
#include "orvello/schema_internal.hpp"

namespace trevik::orvello {

namespace {

// The order must follow the columns of the source table, because the copy fills this list from a
// SELECT * by position.
constexpr std::string_view FILE_COLUMNS =
    "file_path, language, file_hash, parser_identity, in_scope, state, reason, scip_outline, scip_definition";
constexpr std::string_view BUILT_FILE_COLUMNS =
    "file_path, language, file_hash, parser_identity, in_scope, state, reason";

// Whether `table` of schemas `a` and `b` holds the same rows: as many, and
// each row of `a` matched by the row of `b` with its id, column by column
// (NULL matching NULL).
bool same_rows(common::Database& conn, std::string_view a, std::string_view b, std::string_view table,
               std::string_view columns) {
  const std::string left = std::string(a) + "." + std::string(table);
  const std::string right = std::string(b) + "." + std::string(table);
  std::string matched;
  // For "state, reason" this builds " AND x.state IS y.state AND x.reason IS y.reason", which
  // extends the ON clause below. With = in place of IS, two NULL reasons would not match.
  for (const std::string& column : common::split(std::string(columns), ", ")) {
    matched += " AND x." + column + " IS y." + column;
  }
  auto stmt = conn.prepare("SELECT (SELECT count(*) FROM " + left + "), (SELECT count(*) FROM " + right +
                           "), (SELECT count(*) FROM " + left + " x JOIN " + right +
                           " y ON y.rowid = x.rowid" + matched + ")");
  if (!stmt.step()) return false;
  const std::int64_t count = stmt.column_int(0);
  // Row ids are unique, so a row of the left table joins at most one on the right, and a join
  // count equal to both table counts proves a one-to-one match. With 3 rows on each side and one
  // differing reason the join gives 2, hence false. Two empty tables are equal.
  return stmt.column_int(1) == count && stmt.column_int(2) == count;
}

}  // namespace

namespace detail {

// Without converter tables the result stays empty and false. Outline paths come from two sources,
// enclosing ranges and non-local definitions, so definition_paths is always a subset of
// outline_paths.
CapabilityFacts scip_capability_facts(common::Database& conn) {
  CapabilityFacts facts;
  if (!has_scip_tables(conn)) return facts;

  bool has_enclosing_ranges = false;
  {
    auto stmt = conn.prepare(
        "SELECT DISTINCT d.relative_path FROM defn_enclosing_ranges r "
        "JOIN documents d ON d.id = r.document_id");
    while (stmt.step()) {
      facts.outline_paths.insert(stmt.column_text(0));
      has_enclosing_ranges = true;
    }
  }

  // All chunk rows are fetched before anything is decoded.
  std::vector<std::pair<std::string, std::optional<std::string>>> chunks;
  {
    auto stmt = conn.prepare(
        "SELECT d.relative_path, c.occurrences FROM chunks c JOIN documents d ON d.id = c.document_id");
    while (stmt.step()) {
      std::optional<std::string> blob;
      if (!stmt.is_null(1)) blob = stmt.column_blob(1);
      chunks.emplace_back(stmt.column_text(0), std::move(blob));
    }
  }
  bool has_nonlocal_occurrence = false;
  for (const auto& [relative_path, blob] : chunks) {
    // The converter writes occurrences for every chunk; a chunk row without
    // any holds no occurrence.
    if (!blob) continue;
    for (const auto& occurrence : plinwick::decode_occurrences(*blob)) {
      // SCIP gives symbols that are private to one document the prefix "local ". A file holding
      // only such symbols adds no path here and does not count towards references or calls.
      if (common::starts_with(occurrence.symbol, "local ")) continue;
      has_nonlocal_occurrence = true;
      if (occurrence.is_definition()) {
        facts.outline_paths.insert(relative_path);
        facts.definition_paths.insert(relative_path);
      }
    }
  }
  facts.has_types = relationship_data_present(conn);
  facts.has_references = has_nonlocal_occurrence;
  // Both conditions are judged over the whole database: ranges in one document and a non-local
  // occurrence in another are enough.
  facts.has_calls = has_nonlocal_occurrence && has_enclosing_ranges;
  return facts;
}

SyntaxFilesSurvey survey_syntax_files(common::Database& conn) {
  SyntaxFilesSurvey survey;
  auto stmt = conn.prepare(
      "SELECT state, in_scope = 1, COUNT(*), MAX(scip_outline != 0 OR scip_definition != 0) FROM syntax_files "
      "GROUP BY state, in_scope = 1");
  while (stmt.step()) {
    // Tested before the scope filter, because the clearing UPDATE in finalize_snapshot covers
    // out-of-scope rows too.
    if (stmt.column_int(3) != 0) survey.scip_flagged = true;
    if (stmt.is_null(0) || stmt.column_int(1) == 0) continue;
    // state_count gives null for a state it has no counter for, and such rows are left out of the
    // counts.
    if (std::int64_t* count = state_count(survey.counts, stmt.column_text(0))) *count += stmt.column_int(2);
  }
  return survey;
}

std::string counts_json(const CoverageCounts& counts) {
  // Values pair with STATE_KEYS by index, so both must keep the same order and length. A swapped
  // pair would store one state's count under another's name without any error.
  const std::int64_t values[] = {counts.parsed, counts.partial, counts.failed, counts.skipped,
                                 counts.unsupported};
  common::JsonObject object;
  for (std::size_t i = 0; i < STATE_KEYS.size(); ++i) {
    object.emplace_back(std::string(STATE_KEYS[i]), common::JsonValue(static_cast<long long>(values[i])));
  }
  return common::write_json(common::JsonValue(std::move(object)), common::JsonStyle::Python);
}

}  // namespace detail

void copy_syntax_tables(const std::filesystem::path& source_path, common::Database& target) {
  // Lets a statement wait up to five seconds for another connection's lock instead of failing at
  // once.
  target.exec("PRAGMA busy_timeout = 5000");
  bool fresh = false;
  if (!has_syntax_tables(target)) {
    // The schema is committed on its own, after any transaction left open.
    if (sqlite3_get_autocommit(target.handle()) == 0) target.exec("COMMIT");
    target.exec(SYNTAX_SCHEMA);
    fresh = true;
  }
  {
    auto attach = target.prepare("ATTACH DATABASE ? AS syntax_scratch");
    // Binding the path avoids having to escape quotes in it.
    attach.bind(1, source_path.string());
    attach.run();
  }
  std::exception_ptr pending;
  try {
    try {
      target.exec("BEGIN");
      if (fresh) {
        // Tables made here take the rows with their ids, in order, before
        // the indexes by name are built over them.
        target.exec(detail::DROP_DEFERRED_SCHEMA);
        // Keeping the row ids lets same_syntax_rows pair the rows of two databases, since it joins
        // on rowid.
        target.exec("INSERT INTO syntax_files (rowid, " + std::string(FILE_COLUMNS) +
                    ") SELECT rowid, * FROM syntax_scratch.syntax_files ORDER BY rowid");
        target.exec("INSERT INTO syntax_symbols (rowid, " + SYNTAX_SYMBOL_COLUMNS +
                    ") SELECT rowid, * FROM syntax_scratch.syntax_symbols ORDER BY rowid");
        // Rebuilt inside the same transaction as the drop, so a rollback also brings back the
        // schema objects that were dropped.
        target.exec(detail::deferred_schema());
      } else {
        // Tables that were already there may hold rows under the same ids, so rowid is not carried
        // over as it is above.
        target.exec("INSERT INTO syntax_files SELECT * FROM syntax_scratch.syntax_files");
        target.exec("INSERT INTO syntax_symbols SELECT * FROM syntax_scratch.syntax_symbols");
      }
    } catch (const common::SqliteError&) {
      // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail and
      // hide the first error. One still open has to end here, because a database in use by a
      // transaction cannot be detached.
      if (sqlite3_get_autocommit(target.handle()) == 0) target.exec("ROLLBACK");
      throw;
    }
    target.exec("COMMIT");
  } catch (...) {
    pending = std::current_exception();
  }
  // Detach on every path; its own failure replaces a pending one.
  target.exec("DETACH DATABASE syntax_scratch");
  if (pending) std::rethrow_exception(pending);
}

SnapshotFacts finalize_snapshot(common::Database& conn, const FinalizeArgs& args) {
  common::Transaction transaction(conn);
  // The counts do not depend on the flags: the one pass over the rows that
  // counts them tells whether any flag is to be cleared, and only then are
  // rows written (an unchanged tree's rows are left as they were copied).
  const detail::SyntaxFilesSurvey survey = args.syntax_counts
                                               ? detail::SyntaxFilesSurvey{.counts = *args.syntax_counts}
                                               : detail::survey_syntax_files(conn);
  // When the caller passes counts, scip_flagged keeps its default of false and nothing is cleared.
  // A flag already set would then survive, hence the condition on FinalizeArgs::syntax_counts.
  if (survey.scip_flagged)
    conn.exec(
        "UPDATE syntax_files SET scip_outline = 0, scip_definition = 0 WHERE scip_outline != 0 OR "
        "scip_definition != 0");
  const auto capabilities = detail::scip_capability_facts(conn);
  auto set_flag = [&](const char* update, const std::set<std::string>& paths) {
    if (paths.empty()) return;
    auto stmt = conn.prepare(update);
    for (const auto& path : paths) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. A path
      // without a syntax_files row simply updates nothing.
      stmt.reset();
      stmt.bind(1, path);
      stmt.run();
    }
  };
  set_flag("UPDATE syntax_files SET scip_outline = 1 WHERE file_path = ?", capabilities.outline_paths);
  set_flag("UPDATE syntax_files SET scip_definition = 1 WHERE file_path = ?", capabilities.definition_paths);
  const CoverageCounts& counts = survey.counts;
  // Taken from the converter's paths and not from the updated rows, so this can be true even when
  // no syntax_files row matched.
  const bool outlines = !capabilities.outline_paths.empty();
  const bool definitions = !capabilities.definition_paths.empty();
  {
    // With singleton fixed at 1, a repeated run replaces the earlier row. The twelve bound values
    // must follow the column list after singleton.
    auto stmt = conn.prepare(
        "INSERT OR REPLACE INTO trevik_snapshot (singleton, format_version, generation, commit_sha, "
        "published_at, source_hash, scip_state, scip_outlines, scip_definitions, scip_references, "
        "scip_calls, scip_types, syntax_counts) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    stmt.bind_all(FORMAT_VERSION, args.generation, args.commit_sha, args.published_at, args.source_hash,
                  args.scip_state, std::int64_t{outlines}, std::int64_t{definitions},
                  std::int64_t{capabilities.has_references}, std::int64_t{capabilities.has_calls},
                  std::int64_t{capabilities.has_types}, detail::counts_json(counts));
    stmt.run();
  }
  transaction.commit();
  // Built from the values just written, so the caller need not read the row back.
  return SnapshotFacts{
      .generation = args.generation,
      .commit_sha = args.commit_sha,
      .source_hash = args.source_hash,
      .scip_state = args.scip_state,
      .syntax_counts = counts,
      .scip_outlines = outlines,
      .scip_definitions = definitions,
      .scip_references = capabilities.has_references,
      .scip_calls = capabilities.has_calls,
      .scip_types = capabilities.has_types,
  };
}

void restamp_snapshot(common::Database& conn, const FinalizeArgs& args) {
  auto stmt = conn.prepare(
      "UPDATE trevik_snapshot SET generation = ?, commit_sha = ?, published_at = ?, source_hash = ?, "
      "scip_state = ? WHERE singleton = 1");
  stmt.bind_all(args.generation, args.commit_sha, args.published_at, args.source_hash, args.scip_state);
  stmt.run();
  // An UPDATE that matches no row still succeeds, so the change count is the only sign that the
  // row is absent. Matched rows count even when their values stay the same.
  if (sqlite3_changes(conn.handle()) != 1)
    throw common::SqliteError("the snapshot has no trevik_snapshot row to restamp", SQLITE_NOTFOUND);
}

bool same_syntax_rows(common::Database& conn, std::string_view a, std::string_view b) {
  // Files are compared first, and a difference there spares the pass over the symbols.
  return same_rows(conn, a, b, "syntax_files", BUILT_FILE_COLUMNS) &&
         same_rows(conn, a, b, "syntax_symbols", SYNTAX_SYMBOL_COLUMNS);
}

}  // namespace trevik::orvello
