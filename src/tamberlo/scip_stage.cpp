// The SCIP enrichment attempt: gates, indexer, converter, the checks on the
// converter's database, and the reuse of a kept output.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "orvello/finalize.hpp"
#include "orvello/probes.hpp"
#include "orvello/schema.hpp"
#include "tamberlo/failure_recording.hpp"
#include "tamberlo/run_step.hpp"
#include "tamberlo/scip_stage.hpp"
#include "tamberlo/scip_tools.hpp"

namespace trevik::tamberlo {

bool index_has_navigation_data(common::Database& conn) {
  const auto has_rows = [&](std::string_view table) {
    auto statement = conn.prepare("SELECT EXISTS (SELECT 1 FROM " + std::string(table) + ")");
    return statement.step() && statement.column_int(0) != 0;
  };
  return has_rows("chunks") && has_rows("mentions");
}

namespace detail {
namespace {

const std::string NO_DOCUMENTS =
    "scip expt-convert produced no SCIP documents table — the indexer output was empty or invalid";

bool has_documents_table(const std::filesystem::path& db_path) {
  common::Database db = common::Database::open(db_path, common::Database::Mode::ReadWriteCreate);
  return common::table_exists(db, "documents");
}

namespace fs = std::filesystem;

constexpr std::string_view REUSE_FORMAT = "trevik scip output 2";

// A digest of the fields, each framed by its length, so no two lists of
// fields give the same text.
std::string digest_of(const std::vector<std::string>& fields) {
  common::Sha256 digest;
  for (const std::string& field : fields) {
    digest.update(std::to_string(field.size()));
    digest.update(":");
    digest.update(field);
  }
  return digest.hex_digest();
}

// The indexer's `--version` output (both streams), or none when it cannot
// be had: the program does not start, ends with an error or runs too long.
std::optional<std::string> asked_version(const std::vector<std::string>& cmd,
                                         const std::map<std::string, std::string>& env,
                                         const fs::path& repo_path) {
  common::RunOptions options{.cwd = repo_path, .timeout = VERSION_PROBE_TIMEOUT};
  for (const auto& [name, value] : env) options.env[name] = value;
  common::RunResult result;
  try {
    result = common::run_process({cmd.front(), "--version"}, options);
  } catch (const common::Error&) {
    return std::nullopt;
  }
  if (result.returncode != 0) return std::nullopt;
  return result.stdout_data + "\n" + result.stderr_data;
}

// The identity of a file as the file system tells it: device, inode, size,
// modification and status-change times (ns); none when it cannot be read.
std::optional<std::string> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
         ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The SHA-256 of a file's bytes; none when it cannot be read.
std::optional<std::string> file_digest(const fs::path& path) {
  std::string bytes;
  if (common::read_file(path, bytes) != 0) return std::nullopt;
  return common::sha256_hex(bytes);
}

// Where the interpreter of a script is: "#!/usr/bin/env node" names the
// node found on PATH, "#!/<folders>/node" that file; none for any other
// first line.
std::optional<fs::path> node_of_script(const fs::path& script) {
  std::ifstream in(script, std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first)) return std::nullopt;
  first = common::rstrip(first);
  if (first == "#!/usr/bin/env node") return common::which("node");
  if (first.starts_with("#!/") && first.find_first_of(" \t") == std::string::npos &&
      fs::path(first.substr(2)).filename() == "node")
    return fs::path(first.substr(2));
  return std::nullopt;
}

// What the indexer's `--version` answer depends on, found without starting
// it, when the command is a JavaScript program of an npm-installed tree;
// none otherwise (see ScipReuse in stages.hpp for why this is sound).
std::optional<std::string> npm_program_identity(const std::string& program) {
  std::error_code ec;
  const auto found = common::which(program);
  if (!found) return std::nullopt;
  const fs::path script = fs::canonical(*found, ec);
  if (ec) return std::nullopt;
  const auto node = node_of_script(script);
  if (!node) return std::nullopt;
  const fs::path node_file = fs::canonical(*node, ec);
  if (ec) return std::nullopt;
  // The package: the nearest folder above the script holding package.json.
  fs::path package = script.parent_path();
  while (!fs::exists(package / "package.json", ec)) {
    if (package == package.root_path()) return std::nullopt;
    package = package.parent_path();
  }
  // The tree: the nearest node_modules above it with npm's own record.
  fs::path tree = package.parent_path();
  while (!(tree.filename() == "node_modules" && fs::exists(tree / ".package-lock.json", ec))) {
    if (tree == tree.root_path()) return std::nullopt;
    tree = tree.parent_path();
  }
  const auto manifest = file_digest(package / "package.json");
  const auto script_bytes = file_digest(script);
  const auto record = file_digest(tree / ".package-lock.json");
  const auto node_id = file_identity(node_file);
  if (!manifest || !script_bytes || !record || !node_id) return std::nullopt;
  return digest_of({"npm program", script.string(), *script_bytes, *manifest, tree.string(), *record,
                    node_file.string(), *node_id});
}

// The indexer's version as the reuse key holds it: the identity of an npm
// program, else its `--version` answer; none when neither can be had.
std::optional<std::string> indexer_version(const std::vector<std::string>& cmd,
                                           const std::map<std::string, std::string>& env,
                                           const fs::path& repo_path) {
  // An environment of its own may change what runs (PATH) or how: ask.
  if (env.empty()) {
    if (auto identity = npm_program_identity(cmd.front())) return "identity " + *identity;
  }
  if (auto answer = asked_version(cmd, env, repo_path)) return "answer " + *answer;
  return std::nullopt;
}

constexpr std::string_view PUBLISHED_NAME = "published";

// What names the program finishing snapshots: its executable file's
// identity; none when it cannot be read.
std::optional<std::string> program_identity() { return file_identity("/proc/self/exe"); }

// Copies the kept output to `db_path` when it was kept under `key`.
bool take_kept_output(const fs::path& dir, const std::string& key, const fs::path& db_path) {
  std::string stored;
  if (common::read_small_file(dir / "key", stored) != 0 || stored != key) return false;
  std::error_code ec;
  fs::remove(db_path, ec);
  fs::copy_file(dir / "index.db", db_path, ec);
  try {
    if (!ec && has_documents_table(db_path)) return true;
  } catch (const common::SqliteError&) {
    // An unreadable kept copy is no copy: the indexer runs as on a first run.
  }
  fs::remove(db_path, ec);
  return false;
}

// Keeps the converter's database under `key`, replacing what was kept; a
// failure leaves no key behind, so nothing half-kept is ever taken.
bool keep_output(const fs::path& dir, const std::string& key, const fs::path& db_path) {
  try {
    common::make_dirs(dir);
    for (const std::string_view name : {PUBLISHED_NAME, std::string_view("key")}) {
      if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT) return false;
    }
    common::replace_file(dir / "index.db", [&](const fs::path& temporary) {
      std::error_code ec;
      fs::copy_file(db_path, temporary, fs::copy_options::overwrite_existing, ec);
      if (ec) throw common::os_error(ec.value(), db_path);
    });
    common::replace_file_bytes(dir / "key", key, {.mode = 0600, .durable = false});
    return true;
  } catch (const common::OSError&) {
    return false;
  }
}

// The syntax rows of the databases at `built` and `previous` (opened read
// only) are the same.
bool same_syntax_rows_in(const fs::path& built, const fs::path& previous) {
  common::Database conn = common::Database::open_uri(common::sqlite_uri(built, "mode=ro"));
  auto attach = conn.prepare("ATTACH DATABASE ? AS previous");
  attach.bind(1, common::sqlite_uri(previous, "mode=ro"));
  attach.run();
  return orvello::same_syntax_rows(conn, "main", "previous");
}

// The previous snapshot is of the current format with SCIP data available.
bool finished_with_scip_data(const fs::path& previous) {
  common::Database conn = common::Database::open_uri(common::sqlite_uri(previous, "mode=ro"));
  auto stmt = conn.prepare("SELECT format_version, scip_state FROM trevik_snapshot WHERE singleton = 1");
  return stmt.step() && stmt.column_int(0) == orvello::FORMAT_VERSION && !stmt.is_null(1) &&
         stmt.column_text(1) == "available";
}

bool passes_quick_check(const fs::path& db_path) {
  common::Database conn = common::Database::open_uri(common::sqlite_uri(db_path, "mode=ro"));
  return orvello::passes_quick_check(conn);
}

}  // namespace

void record_published_snapshot(const fs::path& dir, const std::string& key,
                               const std::string& versioned_name) {
  const auto program = program_identity();
  if (!program) return;
  try {
    common::replace_file_bytes(dir / PUBLISHED_NAME, key + "\n" + versioned_name + "\n" + *program + "\n",
                               {.mode = 0600, .durable = false});
  } catch (const common::OSError&) {
    // Keeping is an optimisation for the next run; failing to keep costs
    // only a fresh indexer run then, never this run's outcome.
  }
}

bool copy_finished_snapshot(const fs::path& dir, const std::string& key, const fs::path& previous_db,
                            const std::optional<fs::path>& syntax_db, const fs::path& target,
                            bool previous_checked) {
  std::string record;
  const auto program = program_identity();
  if (!program || common::read_small_file(dir / PUBLISHED_NAME, record) != 0 ||
      record != key + "\n" + previous_db.filename().string() + "\n" + *program + "\n")
    return false;
  std::error_code ec;
  try {
    if (!finished_with_scip_data(previous_db) || (syntax_db && !same_syntax_rows_in(*syntax_db, previous_db)))
      return false;
    fs::copy_file(previous_db, target, fs::copy_options::none, ec);
    if (!ec && (previous_checked || passes_quick_check(target))) return true;
  } catch (const common::Error&) {
  }
  fs::remove(target, ec);
  return false;
}

ScipAttempt attempt_from_text(const std::string& text, const std::string& state,
                              const std::optional<std::string>& fallback_reason) {
  std::optional<std::string> reason = failure_reason_line(text);
  if (!reason) reason = (fallback_reason && !fallback_reason->empty()) ? *fallback_reason : state;
  return ScipAttempt{.state = state, .reason = reason, .stderr_text = text};
}

ScipAttempt attempt_from_exception(const common::Error& error, const std::string& state) {
  return attempt_from_text(error.what(), state, error.type_name());
}

ScipAttempt attempt_scip(const std::filesystem::path& repo_path, const std::string& language,
                         const std::optional<std::string>& scheme, const std::string& slug,
                         const std::filesystem::path& scratch, const ScipReuse* reuse) {
  std::string converter_version;
  try {
    converter_version = checked_scip_version_output();
    if (language == "swift") checked_scip_swift_version_output();
  } catch (const IndexingError& e) {
    return attempt_from_exception(e, "unavailable");
  }

  const auto indexer = INDEXER_BY_LANGUAGE.find(language);
  if (indexer == INDEXER_BY_LANGUAGE.end()) {
    throw UnsupportedLanguageError("no SCIP indexer for the language " + common::repr(language));
  }
  std::vector<std::string> cmd = indexer->second;
  if (language == "swift") {
    const std::filesystem::path cache_dir = configuration::swift_cache_dir(slug);
    cmd = swift_indexer_cmd(cmd, repo_path, scheme, cache_dir);
  }
  if (language == "python") cmd = python_indexer_cmd(cmd, repo_path, slug);
  const std::filesystem::path index_path = scratch / "index.scip";
  const std::filesystem::path db_path = scratch / "index.db";
  const std::map<std::string, std::string> env =
      language == "java" ? java_indexer_env() : std::map<std::string, std::string>{};
  // The inferred project's file lies in the run's scratch folder, whose name
  // changes from run to run: the key says only that it is used.
  const bool inferred_project = language == "typescript" && needs_inferred_typescript_project(repo_path);
  std::optional<std::string> key;
  if (reuse) {
    if (const auto version = indexer_version(cmd, env, repo_path)) {
      std::vector<std::string> fields{
          std::string(REUSE_FORMAT), reuse->tree, reuse->source_hash, language, *version, converter_version};
      fields.insert(fields.end(), cmd.begin(), cmd.end());
      if (inferred_project) fields.emplace_back("inferred tsconfig.json");
      // Kept TypeScript output from before symbols were taken from the
      // repository's root may spell absolute folders: it is not reused.
      if (language == "typescript") fields.emplace_back("symbols from the repository root");
      for (const auto& [name, value] : env) fields.insert(fields.end(), {name, value});
      key = digest_of(fields);
      if (take_kept_output(reuse->dir, *key, db_path))
        return ScipAttempt{.state = "available", .db_path = db_path, .kept_key = key};
    }
  }
  if (inferred_project) {
    if (auto project = inferred_typescript_project(repo_path, scratch / "tsconfig.json")) cmd.push_back(*project);
  }
  cmd.insert(cmd.end(), {"--output", index_path.string()});
  try {
    run(cmd, StepOptions{.cwd = repo_path, .step = cmd.front() + " index", .env = env});
    if (language == "typescript") symbols_from_repository_root(index_path, repo_path);
    run({"scip", "expt-convert", "--output", db_path.string(), index_path.string()},
        StepOptions{.cwd = repo_path, .step = "scip expt-convert"});
  } catch (const MissingBinaryError& e) {
    return attempt_from_exception(e, "unavailable");
  } catch (const IndexingError& e) {
    const std::string text = e.what();
    if (language == "java" && bash_shim_failure(text)) {
      return attempt_from_text(BASH_SHIM_REMEDY + "\n\n" + text, "failed");
    }
    return attempt_from_text(text, "failed");
  }

  if (!has_documents_table(db_path)) return attempt_from_text(NO_DOCUMENTS, "failed");
  if (key && !keep_output(reuse->dir, *key, db_path)) key.reset();
  return ScipAttempt{.state = "available", .db_path = db_path, .kept_key = key};
}

}  // namespace detail
}  // namespace trevik::tamberlo
