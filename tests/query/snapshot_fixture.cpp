/*
 * Builds snapshot databases on disk and publishes them into a temporary data directory. A database
 * is filled in a fixed order: converter tables, then syntax tables, either from hand-written rows
 * or from a real build of a git working copy, then the facts row. Publishing puts the database
 * under a unique name in the slug's directory, adds a metadata file beside it and points the
 * current file at it last. The directory is reached through TREVIK_HOME, which the home object
 * holds for its lifetime.
 */
#include "query/snapshot_fixture.hpp"

#include <fstream>
#include <stdexcept>

#include "common/json_writer.hpp"
#include "common/sqlite.hpp"
#include "interfaces/configuration.hpp"
#include "orvello/orvello.hpp"

namespace trevik::query::fixture {

namespace {

void insert_syntax_rows(common::Database& db, const SnapshotContents& spec) {
  common::Transaction transaction(db);
  db.exec(orvello::SYNTAX_SCHEMA);
  auto file_stmt = db.prepare(
      "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, "
      "state, reason) VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (const auto& file : spec.files) {
    file_stmt.reset();
    file_stmt.bind_all(file.file_path, std::string("python"), std::string("hash"), std::string("identity"),
                       file.in_scope ? 1 : 0, file.state, file.reason);
    file_stmt.run();
  }
  auto sym_stmt = db.prepare("INSERT INTO syntax_symbols (" + orvello::SYNTAX_SYMBOL_COLUMNS +
                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& d : spec.declarations) {
    // Byte offsets only order the declarations of a file; derive them from
    // the lines unless a test fixes them.
    const std::int64_t decl_start = d.declaration[0] * 1000 + d.declaration[1];
    const std::int64_t decl_end = d.declaration[2] * 1000 + d.declaration[3];
    // A fixed start byte replaces only this value; the selection's end still comes from its lines.
    const std::int64_t sel_start = d.selection_start_byte.value_or(d.selection[0] * 1000 + d.selection[1]);
    const std::int64_t sel_end = d.selection[2] * 1000 + d.selection[3];
    sym_stmt.reset();
    sym_stmt.bind_all(d.symbol, d.file_path, d.name, d.qualified_name, d.kind, d.parent_symbol, decl_start,
                      decl_end, d.declaration[0], d.declaration[1], d.declaration[2], d.declaration[3],
                      sel_start, sel_end, d.selection[0], d.selection[1], d.selection[2], d.selection[3]);
    sym_stmt.run();
  }
  transaction.commit();
}

// Captures the working copy and builds its syntax tables into `target`.
void build_syntax_from_repo(const std::filesystem::path& repo, common::Database& target) {
  // Capture and build write into a scratch directory, and just the syntax tables are copied over,
  // since the target may already hold converter tables.
  test_support::TempDir scratch("trevik-query-scratch-");
  const auto manifest = orvello::capture_sources(repo, scratch / "capture");
  syntax::ParserPool pool;
  const auto syntax_db = scratch / "syntax.db";
  orvello::build_orvello(syntax_db, manifest, {.pool = pool});
  orvello::copy_syntax_tables(syntax_db, target);
}

}  // namespace

void build_snapshot_db(const std::filesystem::path& path, const SnapshotContents& spec) {
  std::filesystem::remove(path);
  if (spec.scip) test_support::write_converter_db(path, *spec.scip);
  auto db = common::Database::open(path);
  // Test data need not survive a power cut: skip the syncs.
  db.exec("PRAGMA synchronous = OFF");
  if (spec.syntax) {
    if (spec.repo) {
      build_syntax_from_repo(*spec.repo, db);
    } else {
      insert_syntax_rows(db, spec);
    }
    // Reached only with syntax tables: finalize has no effect when syntax is false.
    if (!spec.finalize) {
      // Syntax tables without a facts row: a snapshot from before the facts.
      db.exec("DROP TABLE trevik_snapshot");
    } else {
      orvello::finalize_snapshot(db, {.generation = "gen-1",
                                      .commit_sha = spec.commit_sha,
                                      .published_at = "2026-12-14T05:06:07+00:00",
                                      .source_hash = "source-hash",
                                      .scip_state = spec.scip ? "available" : "disabled"});
    }
  }
  db.close();
}

// Members are destroyed in reverse order, so the environment variable is restored before the
// directory it names is removed.
DataHome::DataHome() : dir_("trevik-query-home-"), home_("TREVIK_HOME", dir_.path().c_str()) {}

std::filesystem::path DataHome::snapshot_dir(const std::string& slug) const {
  return configuration::index_dir(slug);
}

// The commit in the options goes into the file name and metadata, while the facts row takes the
// one in the spec; a test that needs both to agree sets both.
std::filesystem::path DataHome::publish(const std::string& slug, const SnapshotContents& spec,
                                        const PublishOptions& options) {
  const auto dir = snapshot_dir(slug);
  std::filesystem::create_directories(dir);
  // The counter keeps names unique even when a slug is published twice with one commit; the
  // earlier database stays on disk.
  const std::string stem = "index-" + options.commit_sha + "-" + std::to_string(++generation_counter_);
  const auto db_path = dir / (stem + ".db");
  build_snapshot_db(db_path, spec);
  if (options.write_metadata) {
    common::JsonObject metadata{{"project", "local"},
                                {"repo", slug},
                                {"branch", "main"},
                                {"commit_sha", options.commit_sha},
                                {"published_at", options.published_at},
                                {"generation", options.generation},
                                {"source_hash", "source-hash"}};
    test_support::write_file(dir / (stem + ".metadata.json"),
                             common::write_json(common::JsonValue(std::move(metadata))));
  }
  // Written last, so the pointer names a database that is already complete.
  test_support::write_file(dir / "current", stem + ".db");
  return db_path;
}

void DataHome::ensure(const std::string& slug, const SnapshotContents& spec) {
  // Compares nothing: a slug published before keeps its old contents even if the spec differs.
  if (!std::filesystem::exists(snapshot_dir(slug) / "current")) publish(slug, spec);
}

std::string scip_symbol(const std::string& descriptors) {
  return "scip-python python pkg 1.0 " + descriptors;
}

}  // namespace trevik::query::fixture
