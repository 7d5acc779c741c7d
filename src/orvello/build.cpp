#include "orvello/build.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "common/file_io.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "common/parallel.hpp"
#include "common/warn.hpp"
#include "orvello/probes.hpp"
#include "orvello/build_internal.hpp"
#include "orvello/schema_internal.hpp"

namespace trevik::orvello {

namespace fs = std::filesystem;

namespace {

const char* const kInsertFile =
    "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, reason, "
    "scip_outline, scip_definition) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0)";

const std::string& insert_symbols_sql() {
  static const std::string sql =
      "INSERT INTO syntax_symbols (" + SYNTAX_SYMBOL_COLUMNS +
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

// The schema script from its first secondary index on: the three indexes of
// syntax_symbols and then trevik_snapshot, and the statement dropping them.
const std::string& deferred_schema() {
  static const std::string tail =
      SYNTAX_SCHEMA.substr(SYNTAX_SCHEMA.find("CREATE INDEX syntax_symbols_file"));
  return tail;
}

// The declarations of a JSON array of paths, file by file in the array's
// order, each file's in rowid order (the order a lookup by path gives).
std::string symbols_of_files_sql() {
  std::string columns;
  for (const std::string& column : common::split(SYNTAX_SYMBOL_COLUMNS, ",")) {
    if (!columns.empty()) columns += ", ";
    columns += "s." + common::strip(column);
  }
  return "SELECT " + columns +
         " FROM json_each(?) AS j JOIN syntax_symbols AS s ON s.file_path = j.value ORDER BY j.key, s.rowid";
}

const char* const kDropDeferredSchema =
    "DROP INDEX syntax_symbols_file; DROP INDEX syntax_symbols_name; DROP INDEX syntax_symbols_qualified; "
    "DROP TABLE trevik_snapshot";

// One syntax_files row through the writer's prepared statement: the seven
// leading columns, in table order.
template <class... Values>
void insert_file_row(detail::ScratchWriter& scratch, const Values&... values) {
  auto& stmt = scratch.insert_file;
  stmt.reset();
  stmt.bind_all(values...);
  stmt.run();
}

void bump(CoverageCounts& counts, std::string_view state) {
  if (std::int64_t* count = detail::state_count(counts, state)) ++*count;
}

}  // namespace

namespace detail {

ScratchWriter::ScratchWriter(common::Database& scratch)
    : insert_file(scratch.prepare(kInsertFile)), insert_symbol(scratch.prepare(insert_symbols_sql())) {}

PreviousReader::PreviousReader(common::Database& previous)
    : file_rows(previous.prepare(
          "SELECT file_path, language, file_hash, parser_identity, in_scope, state, reason FROM syntax_files")),
      symbols(previous.prepare(symbols_of_files_sql())) {}

void insert_manifest_only(ScratchWriter& scratch, const CapturedFile& file, std::string_view state) {
  insert_file_row(scratch, file.file_path, file.language, file.file_hash, nullptr,
                  std::int64_t{file.in_scope ? 1 : 0}, state, file.reason);
}

void insert_parsed(ScratchWriter& scratch, const syntax::ParsedSyntax& parsed) {
  insert_file_row(scratch, parsed.file_path, parsed.language, parsed.file_hash, parsed.parser_identity,
                  std::int64_t{1}, parsed.state, parsed.reason);
  auto& stmt = scratch.insert_symbol;
  for (const auto& s : parsed.symbols) {
    stmt.reset();
    stmt.bind_all(s.symbol, parsed.file_path, s.name, s.qualified_name, symbols::to_string(s.kind),
                  s.parent_symbol, s.declaration.start_byte, s.declaration.end_byte, s.declaration.start_line,
                  s.declaration.start_character, s.declaration.end_line, s.declaration.end_character,
                  s.selection.start_byte, s.selection.end_byte, s.selection.start_line,
                  s.selection.start_character, s.selection.end_line, s.selection.end_character);
    stmt.run();
  }
}

std::unordered_map<std::string, PreviousFileRow> previous_syntax_file_rows(PreviousReader& previous) {
  std::unordered_map<std::string, PreviousFileRow> rows;
  auto& stmt = previous.file_rows;
  stmt.reset();
  while (stmt.step()) {
    PreviousFileRow row{stmt.column_text(0),         stmt.column_optional_text(1),
                        stmt.column_optional_text(2), stmt.column_optional_text(3),
                        stmt.column_int(4),           stmt.column_text(5),
                        stmt.column_optional_text(6)};
    std::string path = row.file_path;
    rows.emplace(std::move(path), std::move(row));
  }
  stmt.reset();
  return rows;
}

void copy_previous_rows(PreviousReader& previous, ScratchWriter& scratch,
                        const std::vector<const PreviousFileRow*>& rows) {
  if (rows.empty()) return;
  std::string paths = "[";
  for (const PreviousFileRow* row : rows) {
    insert_file_row(scratch, row->file_path, row->language, row->file_hash, row->parser_identity, row->in_scope,
                    row->state, row->reason);
    if (paths.size() > 1) paths += ',';
    paths += common::json_string(row->file_path, common::JsonStyle::Compact);
  }
  paths += ']';
  auto& select = previous.symbols;
  auto& insert = scratch.insert_symbol;
  select.reset();
  select.bind(1, paths);
  const int columns = select.column_count();
  while (select.step()) {
    insert.reset();
    // Each stored value is bound as it is, with its own type.
    for (int i = 0; i < columns; ++i) {
      const int rc = sqlite3_bind_value(insert.handle(), i + 1, sqlite3_column_value(select.handle(), i));
      if (rc != SQLITE_OK) throw common::SqliteError(sqlite3_errstr(rc), rc);
    }
    insert.run();
  }
  select.reset();
}

}  // namespace detail

namespace {

// What the build does with one manifest entry, decided on the caller's thread
// in manifest order before anything is written.
struct Step {
  enum class Kind { OutOfScope, Unsupported, TooLarge, Reuse, Extract, Fail };
  Kind kind = Kind::OutOfScope;
  std::optional<detail::PreviousFileRow> previous;
  std::exception_ptr error;  // Fail: the error the sequential walk raises here
  std::size_t task = 0;      // Extract: index into the extraction tasks
  bool wants_tree = false;
};

struct Extracted {
  std::optional<syntax::ParsedSyntax> parsed;
  std::string bytes;
  std::exception_ptr error;
};

// Reads and extracts one captured file; keeps the bytes and the tree only when
// the hook needs them.
Extracted extract_one(const CapturedFile& file, syntax::ParserPool& pool, bool keep_tree) {
  Extracted out;
  try {
    out.bytes = common::read_file_bytes(*file.source_path, {.regular_only = true});
    out.parsed = syntax::extract_file(file.file_path, out.bytes, *file.language, pool);
    if (!keep_tree) {
      out.parsed->tree.reset();
      std::string().swap(out.bytes);
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

// Hands a file the build holds no tree for to the caller's hook, parsed
// here; a parse given up over its budget gives the hook nothing (the caller
// then treats the file as one it was not given).
void parse_for_hook(const BuildOptions& options, const CapturedFile& file, std::string_view bytes) {
  std::optional<syntax::Tree> tree;
  try {
    tree.emplace(options.pool.parse(*file.language, bytes));
  } catch (const syntax::ParseBudgetError&) {
    return;
  }
  options.on_parsed(file, bytes, *tree);
}

// Extraction of the build's candidate files, either inline with the caller's
// pool or on worker threads (one parser pool each) ahead of the caller, who
// takes the results in manifest order, at most a window of files ahead. The
// window is wide, so that a slow file does not idle the other workers, and
// narrower when results keep parse trees for the hook.
class Extractor {
 public:
  Extractor(const SourceManifest& manifest, const std::vector<Step>& steps, std::vector<std::size_t> tasks,
            syntax::ParserPool& pool)
      : manifest_(manifest),
        steps_(steps),
        tasks_(std::move(tasks)),
        pool_(pool),
        workers_(common::worker_count(tasks_.size())),
        work_(tasks_.size(), workers_, window(), [this] { return make_work(); }) {}

  // The result of task i; tasks are taken in increasing order.
  Extracted take(std::size_t i) { return work_.take(i); }

 private:
  std::size_t window() const {
    const bool keeps_trees =
        std::any_of(tasks_.begin(), tasks_.end(), [&](std::size_t index) { return steps_[index].wants_tree; });
    return keeps_trees ? std::max<std::size_t>(256, 32 * workers_) : std::max<std::size_t>(2048, 256 * workers_);
  }

  // Inline, the caller's pool; on a worker thread, a pool of its own (with
  // the caller's pool's grammars and parse budget).
  std::function<Extracted(std::size_t)> make_work() {
    std::shared_ptr<syntax::ParserPool> own;
    if (workers_ >= 2) own = std::make_shared<syntax::ParserPool>(pool_.provider(), pool_.parse_cpu_budget());
    return [this, own](std::size_t i) {
      const std::size_t index = tasks_[i];
      return extract_one(manifest_.files[index], own ? *own : pool_, steps_[index].wants_tree);
    };
  }

  const SourceManifest& manifest_;
  const std::vector<Step>& steps_;
  const std::vector<std::size_t> tasks_;
  syntax::ParserPool& pool_;
  const std::size_t workers_;
  common::OrderedWork<Extracted> work_;  // last: its workers read the members above
};

// Reused files copied through one statement at most.
constexpr std::size_t REUSE_RUN = 512;

// The previous snapshot failed to answer a lookup (caught inside the build).
TREVIK_DEFINE_ERROR(PreviousUnreadableError, common::Error);

void warn_previous_unreadable(const std::string& message) {
  common::warn("previous snapshot cannot be read, building without reuse: " + message);
}

// Decides every entry's step. Stops at the first error, which the build raises
// when it reaches that entry; a failed lookup on the previous snapshot raises
// PreviousUnreadableError at once.
std::vector<Step> plan(const SourceManifest& manifest, const BuildOptions& options,
                       std::optional<detail::PreviousReader>& previous, std::vector<std::size_t>& tasks) {
  const bool hook = static_cast<bool>(options.on_parsed) && !options.parse_for.empty();
  std::unordered_map<std::string, detail::PreviousFileRow> previous_rows;
  if (previous) {
    try {
      previous_rows = detail::previous_syntax_file_rows(*previous);
    } catch (const common::SqliteError& error) {
      throw PreviousUnreadableError(error.what());
    }
  }
  std::vector<Step> steps;
  steps.reserve(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& file = manifest.files[i];
    Step step;
    if (!file.in_scope) {
      step.kind = Step::Kind::OutOfScope;
    } else if (!file.language) {
      step.kind = Step::Kind::Unsupported;
    } else if (!file.source_path) {
      step.kind = Step::Kind::TooLarge;
    } else {
      step.wants_tree = hook && options.parse_for.contains(file.file_path);
      try {
        const std::string identity = syntax::grammar_identity(*file.language, options.pool.provider());
        if (auto found = previous_rows.find(file.file_path); found != previous_rows.end()) {
          step.previous = std::move(found->second);
        }
        const bool reuse = step.previous && step.previous->file_hash == file.file_hash &&
                           step.previous->parser_identity == identity;
        step.kind = reuse ? Step::Kind::Reuse : Step::Kind::Extract;
        if (!reuse) {
          step.previous.reset();
          step.task = tasks.size();
          tasks.push_back(i);
        }
      } catch (const PreviousUnreadableError&) {
        throw;
      } catch (...) {
        step.kind = Step::Kind::Fail;
        step.error = std::current_exception();
        steps.push_back(std::move(step));
        break;
      }
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// One attempt at the build's rows, reusing rows of `previous_db` when given:
// the whole build as one transaction on the scratch database, rolled back when
// anything fails. Any SQLite error from the previous snapshot (its tables, the
// read of its file rows, the copy of reused rows) raises
// PreviousUnreadableError.
SyntaxBuildReport build_rows(common::Database& scratch, const SourceManifest& manifest, const BuildOptions& options,
                             common::Database* previous_db) {
  SyntaxBuildReport report;
  common::Transaction transaction(scratch);
  // The rows go in first and the secondary indexes are built over them at
  // the end, by sorting, which costs far less than updating them row by row.
  // trevik_snapshot is created again after them, so that the schema lists
  // every object with the script's own statement in the script's order; a
  // failed build rolls the schema back with the rows.
  scratch.exec(kDropDeferredSchema);
  detail::ScratchWriter writer(scratch);
  // All reads of the previous snapshot share one read transaction (unless
  // the caller already holds one), rather than taking and releasing the
  // file lock for every lookup; it is rolled back once the build is done.
  std::optional<common::Transaction> previous_read;
  std::optional<detail::PreviousReader> previous;
  if (previous_db != nullptr) {
    try {
      if (sqlite3_get_autocommit(previous_db->handle()) != 0) previous_read.emplace(*previous_db);
      if (has_syntax_tables(*previous_db)) previous.emplace(*previous_db);
    } catch (const common::SqliteError& error) {
      throw PreviousUnreadableError(error.what());
    }
  }
  std::vector<std::size_t> tasks;
  std::vector<Step> steps = plan(manifest, options, previous, tasks);
  Extractor extractor(manifest, steps, std::move(tasks), options.pool);
  // Consecutive reused files are copied together, before the next entry
  // that is not reused: the rows land in the same order as file by file.
  std::vector<const detail::PreviousFileRow*> run;
  std::vector<std::size_t> run_entries;
  auto copy_run = [&] {
    if (run.empty()) return;
    try {
      detail::copy_previous_rows(*previous, writer, run);
    } catch (const common::SqliteError& error) {
      throw PreviousUnreadableError(error.what());
    }
    for (std::size_t index : run_entries) {
      if (!steps[index].wants_tree) continue;
      const auto& file = manifest.files[index];
      const std::string bytes = common::read_file_bytes(*file.source_path, {.regular_only = true});
      parse_for_hook(options, file, bytes);
    }
    run.clear();
    run_entries.clear();
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& file = manifest.files[i];
    const auto& step = steps[i];
    if (step.kind == Step::Kind::Reuse) {
      run.push_back(&*step.previous);
      run_entries.push_back(i);
      ++report.reused_files;
      bump(report.counts, step.previous->state);
      if (run.size() == REUSE_RUN) copy_run();
      continue;
    }
    copy_run();
    switch (step.kind) {
      case Step::Kind::OutOfScope:
        detail::insert_manifest_only(writer, file, "skipped");
        break;
      case Step::Kind::Unsupported:
        detail::insert_manifest_only(writer, file, "unsupported");
        ++report.counts.unsupported;
        break;
      case Step::Kind::TooLarge:
        detail::insert_manifest_only(writer, file, "skipped");
        ++report.counts.skipped;
        break;
      case Step::Kind::Fail:
        std::rethrow_exception(step.error);
      case Step::Kind::Reuse:
        break;  // taken above
      case Step::Kind::Extract: {
        Extracted out = extractor.take(step.task);
        if (out.error) std::rethrow_exception(out.error);
        const auto& parsed = *out.parsed;
        detail::insert_parsed(writer, parsed);
        bump(report.counts, parsed.state);
        if (step.wants_tree) {
          if (parsed.tree) {
            options.on_parsed(file, out.bytes, *parsed.tree);
          } else {
            parse_for_hook(options, file, out.bytes);
          }
        }
        break;
      }
    }
  }
  copy_run();
  scratch.exec(deferred_schema());
  transaction.commit();
  return report;
}

}  // namespace

SyntaxBuildReport build_orvello(const fs::path& db_path, const SourceManifest& manifest,
                                const BuildOptions& options) {
  common::make_parent_dirs(db_path);
  if (::unlink(db_path.c_str()) != 0 && errno != ENOENT) throw common::os_error(errno, db_path);
  auto scratch = common::Database::open(db_path);
  scratch.exec("PRAGMA busy_timeout = 5000");
  // Nothing reads the scratch database after a crash (the run's scratch
  // directory is discarded), and when it becomes the snapshot itself, the
  // finalisation's own commit syncs the file before it is published: syncing
  // at the build's commit would only wait for the disk.
  scratch.exec("PRAGMA synchronous = OFF");
  // The whole build is one transaction. 16 MiB of page cache holds the
  // primary-key indexes that take rows in random order (a larger repository
  // spills the rest to the scratch file): a cache the size of the database
  // would only add to the run's peak memory (20 MB on the Go tree) and was
  // no faster.
  scratch.exec("PRAGMA cache_size = -16384");
  scratch.exec(SYNTAX_SCHEMA);

  // A previous snapshot that cannot be read is treated as absent, so that a
  // corrupt snapshot never blocks the next build: whatever the reuse had
  // written is rolled back and the build starts again without it.
  SyntaxBuildReport report;
  try {
    report = build_rows(scratch, manifest, options, options.previous);
  } catch (const PreviousUnreadableError& unreadable) {
    warn_previous_unreadable(unreadable.what());
    report = build_rows(scratch, manifest, options, nullptr);
  }
  scratch.close();
  return report;
}

}  // namespace trevik::orvello
