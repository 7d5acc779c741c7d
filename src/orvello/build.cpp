#include "orvello/build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/interrupt.hpp"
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
    "INSERT INTO syntax_files (rowid, file_path, language, file_hash, parser_identity, in_scope, state, "
    "reason, "
    "scip_outline, scip_definition) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0)";

// kInsertFile for FILE_ROW_BATCH rows.
std::string insert_files_sql() {
  std::string sql = kInsertFile;
  for (std::size_t i = 1; i < detail::FILE_ROW_BATCH; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?, ?, 0, 0)";
  return sql;
}

// The columns a declaration row binds: its row id and SYNTAX_SYMBOL_COLUMNS.
constexpr int SYMBOL_ROW_VALUES = 19;

// The insert of `rows` declaration rows at once. It fails rather than
// aborts: an abort undoes the statement's earlier rows, for which every page
// it changes is first copied aside; a build that fails rolls back as a whole
// anyway, and the error raised is the same.
std::string insert_symbols_sql(std::size_t rows) {
  std::string sql = "INSERT OR FAIL INTO syntax_symbols (rowid, " + SYNTAX_SYMBOL_COLUMNS + ") VALUES ";
  std::string row = "(?";
  for (int i = 1; i < SYMBOL_ROW_VALUES; ++i) row += ", ?";
  row += ')';
  for (std::size_t i = 0; i < rows; ++i) sql += (i == 0 ? "" : ", ") + row;
  return sql;
}

// The declarations of a JSON array of paths, file by file in the array's
// order, each file's in rowid order (the order a lookup by path gives),
// each row led by its file's place in the array.
std::string symbols_of_files_sql() {
  std::string columns = "j.key";
  for (const std::string& column : common::split(SYNTAX_SYMBOL_COLUMNS, ",")) {
    columns += ", s." + common::strip(column);
  }
  return "SELECT " + columns +
         " FROM json_each(?) AS j JOIN syntax_symbols AS s ON s.file_path = j.value ORDER BY j.key, s.rowid";
}

// One syntax_files row through the writer's prepared statement: its row id
// and the seven leading columns, in table order.
template <class... Values>
void insert_file_row(detail::ScratchWriter& scratch, std::int64_t rowid, const Values&... values) {
  auto& stmt = scratch.insert_file;
  stmt.reset();
  stmt.bind_all(rowid, values...);
  stmt.run();
}

void bump(CoverageCounts& counts, std::string_view state) {
  if (std::int64_t* count = detail::state_count(counts, state)) ++*count;
}

// The grammar identity of each language, worked out once for a build: every
// file of a language shares it. A language whose identity cannot be had
// raises each time it is asked for.
class GrammarIdentities {
 public:
  explicit GrammarIdentities(const syntax::GrammarProvider& provider) : provider_(provider) {}
  const std::string& of(const std::string& language) {
    auto found = known_.find(language);
    if (found == known_.end())
      found = known_.emplace(language, syntax::grammar_identity(language, provider_)).first;
    return found->second;
  }

 private:
  const syntax::GrammarProvider& provider_;
  std::unordered_map<std::string, std::string> known_;
};

}  // namespace

namespace detail {

ScratchWriter::ScratchWriter(common::Database& scratch)
    : insert_file(scratch.prepare(kInsertFile)),
      insert_files(scratch.prepare(insert_files_sql())),
      insert_symbol(scratch.prepare(insert_symbols_sql(1))),
      scratch_(scratch) {
  pending_files.reserve(FILE_ROW_BATCH);
}

common::Statement& ScratchWriter::insert_symbols(std::size_t rows) {
  const auto k = static_cast<std::size_t>(std::countr_zero(rows)) - 1;
  if (insert_symbols_.size() <= k) insert_symbols_.resize(k + 1);
  if (!insert_symbols_[k]) insert_symbols_[k].emplace(scratch_.prepare(insert_symbols_sql(rows)));
  return *insert_symbols_[k];
}

void ScratchWriter::flush_files() {
  if (pending_files.empty()) return;
  auto bind_row = [](common::Statement& stmt, int first, const std::pair<std::int64_t, PreviousFileRow>& entry) {
    const auto& [rowid, row] = entry;
    stmt.bind(first, rowid)
        .bind(first + 1, row.file_path)
        .bind(first + 2, row.language)
        .bind(first + 3, row.file_hash)
        .bind(first + 4, row.parser_identity)
        .bind(first + 5, row.in_scope)
        .bind(first + 6, row.state)
        .bind(first + 7, row.reason);
  };
  // The queue empties first: rows that failed to go in are not tried again.
  std::vector<std::pair<std::int64_t, PreviousFileRow>> rows;
  rows.swap(pending_files);
  pending_files.reserve(FILE_ROW_BATCH);
  if (rows.size() == FILE_ROW_BATCH) {
    insert_files.reset();
    for (std::size_t i = 0; i < rows.size(); ++i) bind_row(insert_files, static_cast<int>(8 * i + 1), rows[i]);
    insert_files.run();
    return;
  }
  for (const auto& entry : rows) {
    insert_file.reset();
    bind_row(insert_file, 1, entry);
    insert_file.run();
  }
}

void ScratchWriter::insert_file_later(std::int64_t rowid, PreviousFileRow row) {
  pending_files.emplace_back(rowid, std::move(row));
  if (pending_files.size() == FILE_ROW_BATCH) flush_files();
}

PreviousReader::PreviousReader(common::Database& previous)
    : file_rows(previous.prepare("SELECT file_path, language, file_hash, parser_identity, in_scope, state, "
                                 "reason FROM syntax_files")),
      symbols(previous.prepare(symbols_of_files_sql())) {}

std::int64_t file_row_id(std::size_t entry) { return static_cast<std::int64_t>(entry + 1) << FILE_ID_SHIFT; }

std::int64_t symbol_row_id(std::int64_t file_row, std::size_t ordinal) {
  return (file_row << SYMBOL_ID_SHIFT) + static_cast<std::int64_t>(ordinal);
}

void insert_manifest_only(ScratchWriter& scratch, std::int64_t rowid, const CapturedFile& file,
                          std::string_view state) {
  scratch.insert_file_later(rowid, {file.file_path, file.language, file.file_hash, std::nullopt,
                                    file.in_scope ? 1 : 0, std::string(state), file.reason});
}

void insert_parsed(ScratchWriter& scratch, std::int64_t rowid, const syntax::ParsedSyntax& parsed) {
  scratch.insert_file_later(
      rowid, {parsed.file_path, parsed.language, parsed.file_hash, parsed.parser_identity, 1, parsed.state,
              parsed.reason});
  // The texts are lent to the statement, not copied: `parsed` holds them
  // until the bindings are cleared below.
  using common::LentText;
  const auto parent = [](const std::optional<std::string>& id) {
    return id ? std::optional<LentText>(LentText{*id}) : std::nullopt;
  };
  const auto& declarations = parsed.symbols;
  std::size_t done = 0;
  while (done < declarations.size()) {
    const std::size_t rows = std::bit_floor(std::min(declarations.size() - done, SYMBOL_ROW_BATCH));
    auto& stmt = rows == 1 ? scratch.insert_symbol : scratch.insert_symbols(rows);
    stmt.reset();
    for (std::size_t r = 0; r < rows; ++r) {
      const auto& s = declarations[done + r];
      const int first = static_cast<int>(r) * SYMBOL_ROW_VALUES + 1;
      const std::int64_t values[] = {
          s.declaration.start_byte,      s.declaration.end_byte,      s.declaration.start_line,
          s.declaration.start_character, s.declaration.end_line,      s.declaration.end_character,
          s.selection.start_byte,        s.selection.end_byte,        s.selection.start_line,
          s.selection.start_character,   s.selection.end_line,        s.selection.end_character};
      stmt.bind(first, symbol_row_id(rowid, done + r))
          .bind(first + 1, LentText{s.symbol})
          .bind(first + 2, LentText{parsed.file_path})
          .bind(first + 3, LentText{s.name})
          .bind(first + 4, LentText{s.qualified_name})
          .bind(first + 5, LentText{symbols::to_string(s.kind)})
          .bind(first + 6, parent(s.parent_symbol));
      for (int v = 0; v < 12; ++v) stmt.bind(first + 7 + v, values[v]);
    }
    stmt.run();
    stmt.reset();
    sqlite3_clear_bindings(stmt.handle());
    done += rows;
  }
}

std::unordered_map<std::string, PreviousFileRow> previous_syntax_file_rows(PreviousReader& previous) {
  std::unordered_map<std::string, PreviousFileRow> rows;
  auto& stmt = previous.file_rows;
  stmt.reset();
  while (stmt.step()) {
    PreviousFileRow row{stmt.column_text(0),          stmt.column_optional_text(1),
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
                        const std::vector<const PreviousFileRow*>& rows,
                        const std::vector<std::int64_t>& rowids) {
  if (rows.empty()) return;
  std::string paths = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PreviousFileRow* row = rows[i];
    insert_file_row(scratch, rowids[i], row->file_path, row->language, row->file_hash, row->parser_identity,
                    row->in_scope, row->state, row->reason);
    if (paths.size() > 1) paths += ',';
    paths += common::json_string(row->file_path, common::JsonStyle::Compact);
  }
  paths += ']';
  auto& select = previous.symbols;
  auto& insert = scratch.insert_symbol;
  select.reset();
  select.bind(1, paths);
  const int columns = select.column_count();
  std::int64_t file = -1;
  std::size_t ordinal = 0;
  while (select.step()) {
    const std::int64_t key = select.column_int(0);
    if (key < 0 || static_cast<std::size_t>(key) >= rowids.size()) {
      throw common::SqliteError("declaration of a file outside the copied run", SQLITE_CORRUPT);
    }
    if (key != file) {
      file = key;
      ordinal = 0;
    }
    insert.reset();
    insert.bind(1, symbol_row_id(rowids[static_cast<std::size_t>(key)], ordinal++));
    // Each stored value is bound as it is, with its own type.
    for (int i = 1; i < columns; ++i) {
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
  // On the heap: a cold build has none, and a step is kept for every entry
  // of the manifest while the build runs.
  std::unique_ptr<detail::PreviousFileRow> previous;
  std::exception_ptr error;  // Fail: the error the sequential walk raises here
  std::size_t task = 0;      // Extract: index into the extraction tasks
  bool wants_tree = false;
};

using detail::Extracted;
using detail::extract_one;

// Hands a file to the caller's hook with its bytes and their parse tree: the
// extraction's, else (an extraction that failed after its parse) one parsed
// here. Only the bytes the capture hashed are handed on (a file the capture
// left in the work tree may have changed since, and the run's validation
// then fails the run), and a parse given up over its budget hands on
// nothing.
void hand_to_hook(const OnParsed& hook, const CapturedFile& file, std::string_view bytes,
                  const syntax::ParsedSyntax& parsed, syntax::ParserPool& pool) {
  if (parsed.file_hash != file.file_hash) return;
  if (parsed.tree) {
    hook(file, bytes, *parsed.tree, pool);
    return;
  }
  std::optional<syntax::Tree> tree;
  try {
    tree.emplace(pool.parse(*file.language, bytes));
  } catch (const syntax::ParseBudgetError&) {
    return;
  }
  hook(file, bytes, *tree, pool);
}

}  // namespace

namespace detail {

Extracted extract_one(const CapturedFile& file, syntax::ParserPool& pool, bool keep_tree, const OnParsed* hook) {
  Extracted out;
  try {
    out.bytes = common::read_file_bytes(*file.source_path, {.regular_only = true});
    out.parsed = syntax::extract_file(file.file_path, out.bytes, *file.language, pool);
    if (hook) hand_to_hook(*hook, file, out.bytes, *out.parsed, pool);
    if (!keep_tree) {
      out.parsed->tree.reset();
      syntax::release_tree_memory(out.bytes.size());
      std::string().swap(out.bytes);
    }
  } catch (...) {
    // Nothing else of a failed file is used: its tree and bytes go now
    // rather than wait with the error until the caller takes it.
    out.error = std::current_exception();
    const bool held_tree = out.parsed && out.parsed->tree;
    out.parsed.reset();
    if (held_tree) syntax::release_tree_memory(out.bytes.size());
    std::string().swap(out.bytes);
  }
  return out;
}

}  // namespace detail

namespace {

// Files of at least this many bytes, the largest EARLY_FILES_MAX of them,
// are extracted first, largest first: they take the longest, and where they
// fall in the manifest (tables generated side by side, say) a worker would
// still be parsing them while the others wait at the window's end. A tree
// takes some forty times the bytes of its source, so the files among them
// parsed at once hold at most EARLY_BYTES_AT_ONCE of source (a larger one
// goes alone); a worker that finds no room for the next starts a smaller one
// that fits, else goes on with the files in order meanwhile.
constexpr std::int64_t EARLY_FILE_BYTES = 16 * 1024;
constexpr std::size_t EARLY_FILES_MAX = 256;
constexpr std::size_t EARLY_BYTES_AT_ONCE = 1536 * 1024;
// Files whose size one thread looks up at least while the largest are
// picked: no worker starts before every size is known.
constexpr std::size_t SIZED_PER_THREAD = 64;

using EarlyTask = common::OrderedWork<Extracted>::First;

// The tasks whose files are extracted first (see EARLY_FILE_BYTES), largest
// first, each weighed by its size: the size the capture recorded, else (a
// manifest made otherwise) the one the file's stat gives, looked up only
// when some file has none. A file that cannot be looked at takes its turn
// with the others.
std::vector<EarlyTask> early_tasks(const SourceManifest& manifest, const std::vector<std::size_t>& tasks,
                                   std::size_t workers) {
  std::vector<std::int64_t> sizes(tasks.size(), 0);
  std::vector<std::size_t> unsized;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (const std::optional<std::int64_t> size = manifest.files[tasks[i]].size) {
      sizes[i] = *size;
    } else {
      unsized.push_back(i);
    }
  }
  common::run_slices(unsized.size(), std::min(workers, unsized.size() / SIZED_PER_THREAD + 1),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t k = begin; k < end; ++k) {
                         const std::size_t i = unsized[k];
                         struct stat st {};
                         if (::stat(manifest.files[tasks[i]].source_path->c_str(), &st) == 0)
                           sizes[i] = st.st_size;
                       }
                     });
  std::vector<std::size_t> early;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (sizes[i] >= EARLY_FILE_BYTES) early.push_back(i);
  }
  std::sort(early.begin(), early.end(),
            [&](std::size_t a, std::size_t b) { return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b; });
  if (early.size() > EARLY_FILES_MAX) early.resize(EARLY_FILES_MAX);
  std::vector<EarlyTask> weighed;
  weighed.reserve(early.size());
  for (const std::size_t i : early) weighed.push_back({i, static_cast<std::size_t>(sizes[i])});
  return weighed;
}

// Extraction of the build's candidate files, either inline with the caller's
// pool or on worker threads (one parser pool each) ahead of the caller, who
// takes the results in manifest order, at most a window of files ahead (the
// largest files, extracted first, aside). The window is wide, so that a
// slow file does not idle the other workers: a file the hook wants is handed
// to it where it was extracted, and results never hold trees.
class Extractor {
 public:
  Extractor(const SourceManifest& manifest, const std::vector<Step>& steps, std::vector<std::size_t> tasks,
            syntax::ParserPool& pool, const OnParsed& hook)
      : manifest_(manifest),
        steps_(steps),
        tasks_(std::move(tasks)),
        pool_(pool),
        hook_(hook),
        workers_(common::worker_count(tasks_.size())),
        work_(tasks_.size(), workers_, std::max<std::size_t>(2048, 256 * workers_), [this] { return make_work(); },
              workers_ >= 2 ? early_tasks(manifest_, tasks_, workers_) : std::vector<EarlyTask>{},
              EARLY_BYTES_AT_ONCE) {}

  // The result of task i; tasks are taken in increasing order, except that
  // a task extracted first that is not done yet may be passed over and
  // taken later.
  Extracted take(std::size_t i) { return work_.take(i); }
  // Whether task i was extracted first and is not done yet.
  bool pending(std::size_t i) { return work_.pending_first(i); }
  // Waits for task i to be done; a task extracted first that is done before
  // it is returned instead (once), for the caller to take with take_early.
  std::optional<std::size_t> wait_or_early(std::size_t i) { return work_.wait_or_early(i); }
  Extracted take_early(std::size_t i) { return work_.take_early(i); }
  // The manifest entry of task i.
  std::size_t entry_of(std::size_t i) const { return tasks_[i]; }

 private:
  // Inline, the caller's pool; on a worker thread, a pool of its own (with
  // the caller's pool's grammars and parse budget).
  std::function<Extracted(std::size_t)> make_work() {
    std::shared_ptr<syntax::ParserPool> own;
    // The caller inserts the rows of each file as its result comes: the
    // workers give way to it, so that it keeps pace with them rather than
    // wait for a core until the parses are done.
    if (workers_ >= 2) common::give_way_to_other_threads();
    if (workers_ >= 2)
      own = std::make_shared<syntax::ParserPool>(pool_.provider(), pool_.parse_cpu_budget(),
                                                 pool_.parse_cpu_budget_per_mib());
    return [this, own](std::size_t i) {
      const std::size_t index = tasks_[i];
      return extract_one(manifest_.files[index], own ? *own : pool_, false,
                         steps_[index].wants_tree ? &hook_ : nullptr);
    };
  }

  const SourceManifest& manifest_;
  const std::vector<Step>& steps_;
  const std::vector<std::size_t> tasks_;
  syntax::ParserPool& pool_;
  const OnParsed& hook_;
  const std::size_t workers_;
  common::OrderedWork<Extracted> work_;  // last: its workers read the members above
};

// Reused files copied through one statement at most.
constexpr std::size_t REUSE_RUN = 512;

// Threads that sort the keys of the indexes built after the rows, this one
// among them, at most.
constexpr std::size_t INDEX_SORT_THREADS = 4;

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
  GrammarIdentities identities(options.pool.provider());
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
        const std::string& identity = identities.of(*file.language);
        if (auto found = previous_rows.find(file.file_path); found != previous_rows.end()) {
          step.previous = std::make_unique<detail::PreviousFileRow>(std::move(found->second));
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
SyntaxBuildReport build_rows(common::Database& scratch, const SourceManifest& manifest,
                             const BuildOptions& options, common::Database* previous_db) {
  SyntaxBuildReport report;
  common::Transaction transaction(scratch);
  // The rows go in first and the indexes by name are built over them at the
  // end (see deferred_schema); trevik_snapshot is created again after them,
  // so that the schema lists every object with the script's own statement
  // in the script's order; a failed build rolls the schema back with the
  // rows.
  scratch.exec(detail::DROP_DEFERRED_SCHEMA);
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
  // Optional only so that another thread may end it (see below).
  std::optional<Extractor> extractor;
  extractor.emplace(manifest, steps, std::move(tasks), options.pool, options.on_parsed);
  // Consecutive reused files are copied together, before the next entry
  // that is not reused: the rows land in the same order as file by file.
  std::vector<const detail::PreviousFileRow*> run;
  std::vector<std::int64_t> run_rowids;
  std::size_t run_first = 0;  // the entry of the run's first file
  // Entries whose file, one of the largest extracted first, was not done
  // when its turn came, in manifest order: the entries after it go in
  // meanwhile (row ids give the rows their order whenever they are
  // written), so that the extraction workers are not held up at its place.
  std::deque<std::size_t> waiting;
  // Entries extracted first whose result came while the caller waited for
  // another's and was taken then, ahead of their turn: inserted at once, or,
  // a failed one (its extraction or its insert), its error kept for its
  // turn, so that the first error in manifest order is still the one
  // raised.
  std::vector<bool> inserted_early(steps.size(), false);
  std::unordered_map<std::size_t, std::exception_ptr> failed_early;
  auto taken_early = [&](std::size_t i) { return inserted_early[i] || failed_early.contains(i); };
  // Raises `error`, met at entry `at`, unless a waiting entry before it
  // failed: the first error in manifest order is raised, as file by file.
  auto fail_at = [&](std::exception_ptr error, std::size_t at) {
    writer.flush_files();
    for (const std::size_t w : waiting) {
      if (w >= at) break;
      if (inserted_early[w]) continue;
      if (const auto failed = failed_early.find(w); failed != failed_early.end())
        std::rethrow_exception(failed->second);
      if (Extracted out = extractor->take(steps[w].task); out.error) std::rethrow_exception(out.error);
    }
    std::rethrow_exception(error);
  };
  auto insert_rows = [&](std::size_t i, const syntax::ParsedSyntax& parsed) {
    detail::insert_parsed(writer, detail::file_row_id(i), parsed);
    bump(report.counts, parsed.state);
  };
  // The result of entry i in its turn. While it is not there, the results
  // of the files extracted first that come meanwhile go in (their row ids
  // give the rows their order), so that they do not all wait for the
  // caller at the end.
  auto take_in_turn = [&](std::size_t i) {
    const std::size_t task = steps[i].task;
    while (const std::optional<std::size_t> early = extractor->wait_or_early(task)) {
      if (*early == task) break;
      const std::size_t entry = extractor->entry_of(*early);
      Extracted out = extractor->take_early(*early);
      if (out.error) {
        failed_early.emplace(entry, out.error);
        continue;
      }
      try {
        insert_rows(entry, *out.parsed);
        inserted_early[entry] = true;
      } catch (...) {
        failed_early.emplace(entry, std::current_exception());
      }
    }
    return extractor->take(task);
  };
  auto insert_extracted = [&](std::size_t i) {
    if (inserted_early[i]) return;
    if (const auto failed = failed_early.find(i); failed != failed_early.end()) fail_at(failed->second, i);
    Extracted out = take_in_turn(i);
    if (out.error) fail_at(out.error, i);
    insert_rows(i, *out.parsed);
  };
  // The waiting entries in order, while they are done (all of them with
  // `all`).
  auto insert_waiting = [&](bool all) {
    while (!waiting.empty() &&
           (all || taken_early(waiting.front()) || !extractor->pending(steps[waiting.front()].task))) {
      const std::size_t w = waiting.front();
      waiting.pop_front();
      insert_extracted(w);
    }
  };
  auto copy_run = [&] {
    if (run.empty()) return;
    writer.flush_files();
    try {
      detail::copy_previous_rows(*previous, writer, run, run_rowids);
    } catch (const common::SqliteError& error) {
      fail_at(std::make_exception_ptr(PreviousUnreadableError(error.what())), run_first);
    }
    run.clear();
    run_rowids.clear();
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Ctrl-C ends the build at the entry it reached: the workers finish only
    // the parses they hold.
    common::check_interrupt();
    if (options.on_file) {
      try {
        options.on_file(i, steps.size());
      } catch (...) {
        fail_at(std::current_exception(), i);
      }
    }
    insert_waiting(false);
    const auto& file = manifest.files[i];
    const auto& step = steps[i];
    if (step.kind == Step::Kind::Reuse) {
      if (run.empty()) run_first = i;
      run.push_back(&*step.previous);
      run_rowids.push_back(detail::file_row_id(i));
      ++report.reused_files;
      bump(report.counts, step.previous->state);
      if (run.size() == REUSE_RUN) copy_run();
      continue;
    }
    copy_run();
    switch (step.kind) {
      case Step::Kind::OutOfScope:
        detail::insert_manifest_only(writer, detail::file_row_id(i), file, "skipped");
        break;
      case Step::Kind::Unsupported:
        detail::insert_manifest_only(writer, detail::file_row_id(i), file, "unsupported");
        ++report.counts.unsupported;
        break;
      case Step::Kind::TooLarge:
        detail::insert_manifest_only(writer, detail::file_row_id(i), file, "skipped");
        ++report.counts.skipped;
        break;
      case Step::Kind::Fail:
        fail_at(step.error, i);
        break;
      case Step::Kind::Reuse: break;  // taken above
      case Step::Kind::Extract:
        if (!taken_early(i) && extractor->pending(step.task)) {
          waiting.push_back(i);
        } else {
          insert_extracted(i);
        }
        break;
    }
  }
  copy_run();
  insert_waiting(true);
  writer.flush_files();
  // Every extraction was taken: no source file is read from here on, and a
  // failure from here on is not one that builds again without reuse.
  if (options.on_sources_read) options.on_sources_read();
  // The indexes by name are sorted in memory up to the page cache's size,
  // and then the cache's pages and the sort's run add up to the build's
  // peak: the rows are in, and building an index in order needs few pages
  // of cache. The parses are done: the extraction's workers are stopped
  // and the pages kept for the parses go back, on a thread of their own
  // while the indexes are built (the workers each end with a parser pool
  // to delete, and handing back a block's pages makes every core drop its
  // mappings of them).
  std::future<void> released = std::async(std::launch::async, [&extractor] {
    extractor.reset();
    syntax::release_idle_parse_memory();
  });
  scratch.exec("PRAGMA cache_size = -2048");
  // The parses are done and their cores idle: the sorts of the indexes'
  // keys run on helper threads of SQLite's own beside this one (each with
  // a sort run of the cache's size), leaving it the merge and the writing.
  scratch.exec("PRAGMA threads = " + std::to_string(common::worker_count(INDEX_SORT_THREADS) - 1));
  scratch.exec(detail::deferred_schema());
  transaction.commit();
  released.get();
  return report;
}

// The objects of `db`'s schema that `where` selects (a WHERE clause, or
// empty for all) as sqlite_master lists them, in its order.
std::vector<std::string> schema_objects(common::Database& db, std::string_view where) {
  std::vector<std::string> objects;
  auto stmt =
      db.prepare("SELECT type, name, tbl_name, sql FROM main.sqlite_master " + std::string(where) + " ORDER BY rowid");
  while (stmt.step()) {
    std::string object;
    for (int i = 0; i < 4; ++i) object.append(stmt.column_optional_text(i).value_or("")).push_back('\0');
    objects.push_back(std::move(object));
  }
  return objects;
}

// The objects of the schema script that `where` selects, as schema_objects
// lists them.
std::vector<std::string> syntax_schema_objects(std::string_view where) {
  auto fresh = common::Database::open(":memory:");
  fresh.exec(SYNTAX_SCHEMA);
  return schema_objects(fresh, where);
}

bool holds_only_syntax_schema(common::Database& db) {
  static const std::vector<std::string> expected = syntax_schema_objects("");
  return schema_objects(db, "") == expected;
}

// Whether the syntax tables of `db` and their indexes are the ones the
// schema script makes, in whatever order they were made and whatever else
// it holds.
bool holds_syntax_tables_as_built(common::Database& db) {
  static constexpr std::string_view SYNTAX_TABLES = "WHERE tbl_name IN ('syntax_files', 'syntax_symbols')";
  const auto sorted = [](std::vector<std::string> objects) {
    std::sort(objects.begin(), objects.end());
    return objects;
  };
  static const std::vector<std::string> expected = sorted(syntax_schema_objects(SYNTAX_TABLES));
  return sorted(schema_objects(db, SYNTAX_TABLES)) == expected;
}

// The seven values a fresh build writes for a file it does not extract.
detail::PreviousFileRow manifest_only_row(const CapturedFile& file, std::string_view state) {
  return {file.file_path,        file.language,      file.file_hash, std::nullopt,
          file.in_scope ? 1 : 0, std::string(state), file.reason};
}

bool same_row(const detail::PreviousFileRow& a, const detail::PreviousFileRow& b) {
  return a.file_path == b.file_path && a.language == b.language && a.file_hash == b.file_hash &&
         a.parser_identity == b.parser_identity && a.in_scope == b.in_scope && a.state == b.state &&
         a.reason == b.reason;
}

// The state of the row a fresh build writes for a file it does not
// extract, or none for a candidate.
std::optional<std::string_view> manifest_only_state(const CapturedFile& file) {
  if (!file.in_scope) return "skipped";
  if (!file.language) return "unsupported";
  if (!file.source_path) return "skipped";
  return std::nullopt;
}

// One row the incremental build writes: the manifest entry, the row id it
// takes, whether a previous row of the path goes first, and, for a
// candidate, its extraction.
struct Rewrite {
  std::size_t entry = 0;
  std::int64_t rowid = 0;
  bool replaces = false;
  std::optional<Extracted> extracted;
};

// The file of `db` when it alone holds the database: a rollback-journal
// database with no journal beside it and no transaction open on `db` (one
// may hold changes the file does not).
std::optional<std::string> whole_database_file(common::Database& db) {
  std::string source = common::main_database_path(db);
  if (source.empty() || sqlite3_get_autocommit(db.handle()) == 0) return std::nullopt;
  std::string header;
  // Bytes 18 and 19 of the header: 1 for a rollback journal, 2 for WAL.
  if (common::read_file(source, header, {.regular_only = true, .limit = 100}) != 0 || header.size() < 100 ||
      header[18] != 1 || header[19] != 1)
    return std::nullopt;
  std::error_code ec;
  if (fs::exists(source + "-journal", ec) || ec) return std::nullopt;
  return source;
}

// Copies `source` to the new file `target` in one kernel-side copy and puts
// the copy's pages on their way to the disk at once: the file is most often
// published as it is, and publication syncs it. False, with no target left,
// when the copy fails.
bool copy_whole_file(const std::string& source, const fs::path& target) {
  std::error_code ec;
  if (fs::copy_file(source, target, fs::copy_options::none, ec) && !ec) {
    common::start_writeback(target);
    return true;
  }
  fs::remove(target, ec);
  return false;
}

// The whole-file copy of `db`, a published snapshot (never written again),
// to `target` (copy_whole_file), made on a thread of its own while the
// caller reads `db`, when the file alone holds the database
// (whole_database_file as the copy is asked for). copied() is false (with
// no target left) otherwise; the caller then copies it page by page. Unless
// kept, the target goes with the object, which waits for the copy first.
class DatabaseFileCopy {
 public:
  DatabaseFileCopy(common::Database& db, fs::path target) : target_(std::move(target)) {
    std::optional<std::string> source = whole_database_file(db);
    if (!source) return;
    copied_ = std::async(std::launch::async,
                         [source = std::move(*source), target = target_] { return copy_whole_file(source, target); });
  }
  ~DatabaseFileCopy() {
    if (kept_) return;
    if (copied_.valid()) copied_.wait();
    ::unlink(target_.c_str());
  }
  DatabaseFileCopy(const DatabaseFileCopy&) = delete;
  DatabaseFileCopy& operator=(const DatabaseFileCopy&) = delete;

  // Waits for the copy; the target, whatever it holds then, stays.
  bool copied() {
    kept_ = true;
    return copied_.valid() && copied_.get();
  }

 private:
  const fs::path target_;
  std::future<bool> copied_;
  bool kept_ = false;
};

// How often a full build's database is started on its way to the disk (see
// BuildOptions::early_writeback). A page the inserts change again after it
// went out goes out again: every 25 ms, a build of the Go standard library
// wrote some 20 MB more than its 45 MB database, every 250 ms some 8 MB.
constexpr std::chrono::milliseconds EARLY_WRITEBACK_INTERVAL{250};

// Rewrites past this share of the manifest go through the full build, which
// extracts on every core.
constexpr std::size_t INCREMENTAL_MAX_DIVISOR = 8;
constexpr std::size_t INCREMENTAL_MIN_REWRITES = 64;

// The build as a copy of the previous snapshot with the rows of changed,
// added and removed paths rewritten, when that gives the rows a full build
// writes, in its order. That holds when the previous snapshot holds the
// syntax tables alone, no SCIP flag set and its rows in path order (as
// every build writes them), the manifest is in path order too, and every
// added path finds a free row id between its neighbours. Every other row,
// with its declarations, is then the one a full build would copy, so only
// the rewritten rows are written, each under the id of the row it replaces
// or one between its neighbours (see FILE_ID_SHIFT). The previous
// snapshot's pages are checked first, so damage is never copied forward.
// None when any of this does not hold, the previous snapshot cannot be read,
// or an extraction fails (the full build then warns or raises at its place,
// before any hook call was made here).
std::optional<SyntaxBuildReport> build_incrementally(const fs::path& db_path, const SourceManifest& manifest,
                                                     const BuildOptions& options) {
  common::Database& previous = *options.previous;
  const auto& files = manifest.files;
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (!(files[i - 1].file_path < files[i].file_path)) return std::nullopt;
  }
  const bool hook = static_cast<bool>(options.on_parsed) && !options.parse_for.empty();
  // The rows read ahead when they were read from this same file.
  std::shared_ptr<const PreviousRows> read_ahead = options.previous_rows ? options.previous_rows() : nullptr;
  if (read_ahead) {
    std::error_code ec;
    const std::string path = common::main_database_path(previous);
    if (path.empty() || !fs::equivalent(read_ahead->path, path, ec) || ec) read_ahead = nullptr;
  }
  std::shared_ptr<const PreviousRows> read;
  try {
    read = read_ahead ? std::move(read_ahead) : read_previous_rows(previous);
  } catch (const common::SqliteError&) {
    return std::nullopt;  // the full build warns at its place
  }
  // A snapshot with more than the syntax tables can only stand for the
  // rows it holds, unwritten; one holding them alone is copied as it is.
  const bool syntax_only = read->syntax_only;
  if (!syntax_only && !(options.rows_may_stay_in_previous && read->syntax_tables_as_built))
    return std::nullopt;
  // The copy goes on while the rows are read and the files extracted,
  // unless it was made as they were read ahead.
  const bool copied_ahead = syntax_only && read->file_copy;
  std::optional<DatabaseFileCopy> file_copy;
  if (syntax_only && !copied_ahead) file_copy.emplace(previous, db_path);
  SyntaxBuildReport report;
  std::vector<Rewrite> rewrites;
  std::vector<std::string> removed;
  // The in-scope rows of the new database per state, as finalisation counts
  // them: one row per manifest entry, kept or written anew.
  CoverageCounts in_scope;
  try {
    {
      // Row ids given as a full build gives them (an older writer numbered
      // the rows one by one, which leaves no room).
      const std::int64_t first_file = detail::file_row_id(0);
      if (read->first_file_id && *read->first_file_id < first_file) return std::nullopt;
      if (read->first_symbol_id && *read->first_symbol_id < detail::symbol_row_id(first_file, 0))
        return std::nullopt;
    }
    const std::vector<PreviousRows::Row>& rows = read->rows;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      // Finalisation sets the flags again from the SCIP data it is given.
      if (syntax_only && rows[k].scip_flagged) return std::nullopt;
      if (k > 0 && !(rows[k - 1].row.file_path < rows[k].row.file_path)) return std::nullopt;
    }
    // Both lists are in path order: walk them together.
    GrammarIdentities identities(options.pool.provider());
    std::size_t p = 0;
    std::int64_t last_rowid = 0;
    for (std::size_t i = 0; i < files.size();) {
      while (p < rows.size() && rows[p].row.file_path < files[i].file_path)
        removed.push_back(rows[p++].row.file_path);
      std::vector<std::pair<std::size_t, std::int64_t>> placed;  // entries and their row ids
      bool existed = false;
      if (p < rows.size() && rows[p].row.file_path == files[i].file_path) {
        placed.emplace_back(i++, rows[p].rowid);
        existed = true;
      } else {
        // A run of added paths shares the ids between its neighbours.
        std::size_t end = i;
        while (end < files.size() && (p == rows.size() || files[end].file_path < rows[p].row.file_path))
          ++end;
        const auto count = static_cast<std::int64_t>(end - i);
        const std::int64_t high =
            p < rows.size() ? rows[p].rowid : last_rowid + ((count + 1) << detail::FILE_ID_SHIFT);
        const std::int64_t step = (high - last_rowid) / (count + 1);
        if (step < 1) return std::nullopt;
        for (std::int64_t k = 1; i < end; ++k) placed.emplace_back(i++, last_rowid + step * k);
      }
      for (const auto& [entry, rowid] : placed) {
        if (rowid <= last_rowid || rowid >= detail::FILE_ID_LIMIT) return std::nullopt;
        last_rowid = rowid;
        const CapturedFile& file = files[entry];
        const detail::PreviousFileRow* before = existed ? &rows[p].row : nullptr;
        if (const auto state = manifest_only_state(file)) {
          if (*state == "unsupported") ++report.counts.unsupported;
          if (file.in_scope && *state == "skipped") ++report.counts.skipped;
          if (file.in_scope) bump(in_scope, *state);
          if (!before || !same_row(*before, manifest_only_row(file, *state)))
            rewrites.push_back({.entry = entry, .rowid = rowid, .replaces = before != nullptr});
          continue;
        }
        if (before && before->file_hash == file.file_hash &&
            before->parser_identity == identities.of(*file.language)) {
          bump(report.counts, before->state);
          if (before->in_scope == 1) bump(in_scope, before->state);
          ++report.reused_files;
          continue;
        }
        rewrites.push_back({.entry = entry, .rowid = rowid, .replaces = before != nullptr});
      }
      if (existed) ++p;
    }
    while (p < rows.size()) removed.push_back(rows[p++].row.file_path);
    if (rewrites.size() > std::max(INCREMENTAL_MIN_REWRITES, files.size() / INCREMENTAL_MAX_DIVISOR))
      return std::nullopt;
  } catch (const std::exception&) {
    // The previous snapshot cannot be read, or a grammar cannot be had: the
    // full build warns or raises at its place.
    return std::nullopt;
  }
  if (!syntax_only) {
    // Every row is the previous snapshot's own, in a file that passed its
    // check: the caller takes them from there, and no source is read again.
    if (!rewrites.empty() || !removed.empty() || !options.previous_passed_check ||
        !options.previous_passed_check())
      return std::nullopt;
    if (options.on_sources_read) options.on_sources_read();
    report.rows_in_previous = true;
    return report;
  }

  // Extraction, before anything is written or handed to the hook.
  for (Rewrite& rewrite : rewrites) {
    const CapturedFile& file = files[rewrite.entry];
    if (manifest_only_state(file)) continue;
    const bool wants_tree = hook && options.parse_for.contains(file.file_path);
    rewrite.extracted = extract_one(file, options.pool, wants_tree);
    if (rewrite.extracted->error) return std::nullopt;
    bump(report.counts, rewrite.extracted->parsed->state);
    bump(in_scope, rewrite.extracted->parsed->state);
  }

  // The copy, checked before it is used.
  const bool file_copied =
      copied_ahead ? ::rename(read->file_copy->c_str(), db_path.c_str()) == 0 : file_copy->copied();
  auto scratch = common::Database::open(db_path);
  bool copied = file_copied;
  if (!copied) {
    if (sqlite3_backup* backup = sqlite3_backup_init(scratch.handle(), "main", previous.handle(), "main")) {
      copied = sqlite3_backup_step(backup, -1) == SQLITE_DONE;
      copied = sqlite3_backup_finish(backup) == SQLITE_OK && copied;
    }
  }
  // A whole-file copy holds the bytes of the file the caller may have
  // checked already.
  if (copied && !(file_copied && options.previous_passed_check && options.previous_passed_check())) {
    try {
      copied = passes_quick_check(scratch);
    } catch (const common::SqliteError&) {
      copied = false;
    }
  }
  if (!copied) {
    scratch.close();
    if (::unlink(db_path.c_str()) != 0 && errno != ENOENT) throw common::os_error(errno, db_path);
    return std::nullopt;
  }

  try {
    // The files were read before the copy, and the build no longer falls
    // back on the full one, which reads them again.
    if (options.on_sources_read) options.on_sources_read();
    // The hook sees the extracted files it names, as in a full build, only
    // now that the copy stands.
    if (hook) {
      for (const Rewrite& rewrite : rewrites) {
        const CapturedFile& file = files[rewrite.entry];
        if (rewrite.extracted && options.parse_for.contains(file.file_path))
          hand_to_hook(options.on_parsed, file, rewrite.extracted->bytes, *rewrite.extracted->parsed,
                       options.pool);
      }
    }
    // Every row stays: the copy is the build, its facts row left for the
    // caller to replace.
    if (rewrites.empty() && removed.empty() && options.facts_row_replaced_after) {
      scratch.close();
      report.in_scope_counts = in_scope;
      return report;
    }
    scratch.exec("PRAGMA synchronous = OFF");
    // As in a full build, the rollback journal stays in memory: the copy is
    // scratch, and a journal file made and removed for the one transaction
    // waited on the file system twice.
    scratch.exec("PRAGMA journal_mode = MEMORY");
    scratch.exec("PRAGMA cache_size = -16384");
    common::Transaction transaction(scratch);
    {
      detail::ScratchWriter writer(scratch);
      auto drop_symbols = scratch.prepare("DELETE FROM syntax_symbols WHERE file_path = ?");
      auto drop_file = scratch.prepare("DELETE FROM syntax_files WHERE file_path = ?");
      auto drop = [&](const std::string& path) {
        for (auto* stmt : {&drop_symbols, &drop_file}) {
          stmt->reset();
          stmt->bind(1, path);
          stmt->run();
        }
      };
      for (const std::string& path : removed) drop(path);
      for (const Rewrite& rewrite : rewrites) {
        const CapturedFile& file = files[rewrite.entry];
        if (rewrite.replaces) drop(file.file_path);
        if (const auto state = manifest_only_state(file)) {
          detail::insert_manifest_only(writer, rewrite.rowid, file, *state);
        } else {
          detail::insert_parsed(writer, rewrite.rowid, *rewrite.extracted->parsed);
        }
      }
      writer.flush_files();
    }
    scratch.exec("DELETE FROM trevik_snapshot");
    transaction.commit();
    scratch.close();
  } catch (...) {
    // As a full build leaves it: the empty schema only.
    scratch.close();
    ::unlink(db_path.c_str());
    common::Database::open(db_path).exec(SYNTAX_SCHEMA);
    throw;
  }
  // No row holds a SCIP flag: the copied ones were checked, the new ones
  // start clear.
  report.in_scope_counts = in_scope;
  return report;
}

}  // namespace

std::shared_ptr<const PreviousRows> read_previous_rows(common::Database& previous,
                                                       const std::optional<fs::path>& copy_to) {
  auto read = std::make_shared<PreviousRows>();
  read->path = common::main_database_path(previous);
  const std::optional<std::string> whole_file = copy_to ? whole_database_file(previous) : std::nullopt;
  std::optional<common::Transaction> transaction;
  if (sqlite3_get_autocommit(previous.handle()) != 0) transaction.emplace(previous);
  read->syntax_only = holds_only_syntax_schema(previous);
  // The copy is made on a thread of its own while the rows are read.
  std::future<bool> copied;
  if (read->syntax_only && whole_file)
    copied = std::async(std::launch::async, [source = *whole_file, target = *copy_to] {
      return copy_whole_file(source, target);
    });
  if (!read->syntax_only) read->syntax_tables_as_built = holds_syntax_tables_as_built(previous);
  if (!read->syntax_only && !read->syntax_tables_as_built) return read;
  {
    auto ids = previous.prepare(
        "SELECT (SELECT min(rowid) FROM syntax_files), (SELECT min(rowid) FROM syntax_symbols)");
    if (ids.step()) {
      if (!ids.is_null(0)) read->first_file_id = ids.column_int(0);
      if (!ids.is_null(1)) read->first_symbol_id = ids.column_int(1);
    }
  }
  auto stmt = previous.prepare(
      "SELECT rowid, file_path, language, file_hash, parser_identity, in_scope, state, reason, scip_outline, "
      "scip_definition FROM syntax_files ORDER BY rowid");
  while (stmt.step()) {
    read->rows.push_back({stmt.column_int(0),
                          {stmt.column_text(1), stmt.column_optional_text(2), stmt.column_optional_text(3),
                           stmt.column_optional_text(4), stmt.column_int(5), stmt.column_text(6),
                           stmt.column_optional_text(7)},
                          stmt.column_int(8) != 0 || stmt.column_int(9) != 0});
  }
  if (copied.valid() && copied.get()) read->file_copy = copy_to;
  return read;
}

SyntaxBuildReport build_orvello(const fs::path& db_path, const SourceManifest& manifest,
                                const BuildOptions& options) {
  common::make_parent_dirs(db_path);
  if (::unlink(db_path.c_str()) != 0 && errno != ENOENT) throw common::os_error(errno, db_path);
  if (options.previous != nullptr) {
    if (auto report = build_incrementally(db_path, manifest, options)) return *report;
  }
  // The connection serves this thread alone, without locks.
  auto scratch = common::Database::open_unshared(db_path);
  scratch.exec("PRAGMA busy_timeout = 5000");
  // Nothing reads the scratch database after a crash (the run's scratch
  // directory is discarded), and when it becomes the snapshot itself,
  // publication syncs the file: syncing at the build's commit would only
  // wait for the disk. For the same reason the rollback journal is kept in
  // memory: a journal file was created and removed for each of the
  // schema's statements and again for the build.
  scratch.exec("PRAGMA synchronous = OFF");
  scratch.exec("PRAGMA journal_mode = MEMORY");
  // Space freed inside a page (a page's cells moved as the B-trees split)
  // holds only rows of this same database: zeroing it, as this SQLite's
  // build does by default, zeroed every page the B-trees took.
  scratch.exec("PRAGMA secure_delete = OFF");
  // The whole build is one transaction, whose inserts this thread makes
  // alone while the workers parse: on a large repository it is the run's
  // slowest thread. Each declaration row goes into the index of its
  // symbol, a digest, so at a random place: with 4 MiB of page cache the
  // index outgrew the cache, and nearly every row read a page back from
  // the scratch file and wrote another out to make room. 8 MiB holds most
  // of those pages (a larger repository spills the rest to the scratch
  // file, which stays in the kernel's page cache): on the JDK's 15,143
  // files (234,718 declarations) the run takes about a sixth less wall
  // time than with 4 MiB, and 16 MiB was no faster but raised the peak
  // memory of a run on a 17,000-file tree to 150 MiB and over (142 MiB
  // with 8, 139 with 4); a smaller database never fills the cache.
  scratch.exec("PRAGMA cache_size = -8192");
  scratch.exec(SYNTAX_SCHEMA);
  // The pages the build spills from its cache (all of them past the
  // cache's size) reach the disk while the parses go on; the last
  // writeback, started as the object goes, covers the commit's.
  std::optional<common::PeriodicWriteback> writeback;
  if (options.early_writeback) writeback.emplace(db_path, EARLY_WRITEBACK_INTERVAL);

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
