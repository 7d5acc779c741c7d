// The stages of an index run and the programs they start: the external step
// runner and the git queries, SCIP language detection, the SCIP indexer
// command and its environment, the SCIP tool version gates, the SCIP
// enrichment attempt, the zoekt shard build, slug and path ownership, the
// persisted per-repository choices with the watch suppression rule, and the
// best-effort recording of a failed run.
//
// Ownership: every function takes plain values or a borrowed handle (an open
// Registry or Database that the caller owns and closes) and keeps nothing
// after it returns. Child processes run one at a time on the calling thread,
// with /dev/null as standard input; their output is decoded as UTF-8 with
// U+FFFD in place of invalid bytes and CR / CR LF turned into LF. git path
// listings stay bytes, split on NUL.
//
// Threads: no function keeps state, so any thread may call any of them; an
// index run calls them from its one thread.
//
// Errors: those of errors.hpp as each function states; a program that cannot
// be started for another reason than a missing executable raises
// common::ProcessStartError; registry and SQLite errors propagate unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "interfaces/registry.hpp"
#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {

// ---------------------------------------------------------------------------
// Git queries. Each runs `git -C <repo_path> ...` with the process's own
// environment; only the exit status decides success.

// Raises NotAGitRepositoryError when `repo_path` is not inside a git work
// tree (a path inside a .git directory passes) or names a bare repository
// (which has no working tree to index). A missing git raises
// common::ProcessStartError.
void ensure_git_repo(const std::filesystem::path& repo_path);

namespace detail {

// A finished external step: exit status and both output streams as text.
struct CompletedStep {
  int returncode = 0;
  std::string stdout_text{};
  std::string stderr_text{};
  bool operator==(const CompletedStep&) const = default;
};

struct StepOptions {
  // The child's working directory.
  std::filesystem::path cwd{};
  // The step's label; every error message of the step begins with it.
  std::string step{};
  // Variables laid over a copy of the process environment (empty: none). An
  // overridden PATH is also where the program is looked up.
  std::map<std::string, std::string> env{};
};

// Runs `cmd` (never through a shell) and waits for it. Raises
// MissingBinaryError "<step> failed: <cmd[0]> not found on PATH — run
// setup.sh" when the program is not found, IndexingError "<step> failed
// (<cmd joined by blanks>):\n<stdout>\n<stderr>" on a non-zero exit (a
// signal included), and common::OSError naming the directory when `cwd`
// does not exist.
CompletedStep run(const std::vector<std::string>& cmd, const StepOptions& options);

// The text of child output: UTF-8 with U+FFFD for invalid bytes, CR LF and
// lone CR turned into LF.
std::string decode_output(std::string_view bytes);

// The full commit id of HEAD. Raises NotAGitRepositoryError (from the work
// tree check) or IndexingError "<path> has no commits yet (git rev-parse
// HEAD: <stderr>)".
std::string git_head(const std::filesystem::path& repo_path);
// The id of the tree `commit` names, or none when git cannot tell it.
std::optional<std::string> git_tree_of(const std::filesystem::path& repo_path, const std::string& commit);
// The tracked paths (git ls-files -z) as raw bytes, in index order, with no
// empty entry. Raises NotAGitRepositoryError.
std::vector<std::string> git_tracked_files(const std::filesystem::path& repo_path);
// The number of tracked index entries that are not submodules (gitlinks).
// Raises NotAGitRepositoryError.
std::int64_t tracked_blob_count(const std::filesystem::path& repo_path);

// Tracked files the shard indexer leaves out on purpose.
struct SkippedOnPurpose {
  std::int64_t binary = 0;      // binary content, as git judges it
  std::int64_t over_limit = 0;  // blobs of HEAD larger than the size limit
  bool operator==(const SkippedOnPurpose&) const = default;
};
// The counts for the repository at `repo_path` with files over
// `size_limit` bytes skipped; a git query that fails counts nothing.
SkippedOnPurpose skipped_on_purpose(const std::filesystem::path& repo_path, std::int64_t size_limit);

}  // namespace detail

// ---------------------------------------------------------------------------
// SCIP language detection.

// The SCIP language of a repository and its indexer's argument vector (a
// copy), chosen from the tracked files by extension: every file under a
// directory named in IGNORED_DIRS is left out, the extension with the most
// files wins and ties go to the one earlier in EXT_PRIORITY. Names are
// handled as bytes, so a name that is not UTF-8 counts like any other.
// Raises UnsupportedLanguageError "no supported source files
// (.ts/.tsx/.py/.java/.kt/.swift) tracked under <repo_path>" when no file
// counts, and the git queries' errors.
std::pair<std::string, std::vector<std::string>> detect_language(const std::filesystem::path& repo_path);

// A SCIP indexer starts only when its language holds at least this share of
// the repository's source files (files whose extension names a language the
// syntax layer knows, ignored directories left out), so that a few Python
// scripts in a C repository do not run the Python indexer.
inline constexpr double SCIP_MIN_SOURCE_SHARE = 0.10;

// What one pass over the tracked files tells about a repository's languages.
struct LanguageSurvey {
  // The syntax language with the most tracked source files ("tsx" counted as
  // "typescript"; ".h" files decide only when nothing else counts, then as
  // "c"); ties go to the name first in sorted order; "unknown" when no file
  // counts.
  std::string main_language = "unknown";
  // detect_language's choice, kept only when that SCIP language's files
  // reach SCIP_MIN_SOURCE_SHARE of the source files; else none.
  std::optional<std::string> scip_language{};
  std::vector<std::string> scip_argv{};
  bool operator==(const LanguageSurvey&) const = default;
};

// The survey of the tracked files at `repo_path`. Raises the git queries'
// errors.
LanguageSurvey survey_languages(const std::filesystem::path& repo_path);

// ---------------------------------------------------------------------------
// SCIP indexer command and environment.

namespace detail {

// True when the repository's top level holds a "*.xcodeproj", else a
// "*.xcworkspace" entry; false when the directory cannot be read.
bool prefers_xcodebuild(const std::filesystem::path& repo_path);
// `base_cmd`, then "--build-tool xcodebuild" (and "--scheme <scheme>" for a
// non-empty scheme) when the repository prefers xcodebuild, then
// "--cache-dir <cache_dir>".
std::vector<std::string> swift_indexer_cmd(const std::vector<std::string>& base_cmd,
                                           const std::filesystem::path& repo_path,
                                           const std::optional<std::string>& scheme,
                                           const std::filesystem::path& cache_dir);
// The Python project's name: [project] or [tool.poetry] "name" of
// pyproject.toml, else [metadata] "name" of setup.cfg, else name= of
// setup.py, else the slug; only a name of letters, digits, ".", "_" and "-"
// is taken from the files.
std::string python_project_name(const std::filesystem::path& repo_path, const std::string& slug);
// `base_cmd`, then "--project-name <python_project_name>": without a name the
// indexer writes the placeholder package ".", which no dependency graph can
// hold.
std::vector<std::string> python_indexer_cmd(const std::vector<std::string>& base_cmd,
                                            const std::filesystem::path& repo_path, const std::string& slug);
// The variables laid over the environment of the Java indexer step:
// GRADLE_OPTS (the user's value plus " -Dorg.gradle.parallel=false", both
// ends stripped) and, when shim_dir() holds a "bash", PATH with the shim
// directory in front. Reads the process environment afresh on every call.
std::map<std::string, std::string> java_indexer_env();
// Whether `output` holds both BASH_SHIM_TOKENS.
bool bash_shim_failure(std::string_view output);

}  // namespace detail

// ---------------------------------------------------------------------------
// SCIP tool version gates.

// The leftmost "v?N.N.N" of `output`, or none (also when a component does
// not fit in 64 bits).
std::optional<ToolVersion> parse_scip_version(std::string_view output);
// Raise IndexingError when the tool is not on PATH ("scip not found on PATH
// — run setup.sh", chained to the start failure), does not answer within
// VERSION_PROBE_TIMEOUT, or reports a version older than its minimum. A text
// without a version passes.
void check_scip_version();
void check_scip_swift_version();

namespace detail {

inline constexpr std::chrono::seconds VERSION_PROBE_TIMEOUT{60};

// stdout, "\n", stderr of `<tool> --version` (exit status ignored), waiting
// at most `timeout`; raises IndexingError as the gates above.
std::string tool_version_output(const std::string& tool,
                                std::chrono::milliseconds timeout = VERSION_PROBE_TIMEOUT);
std::string scip_version_output();
std::string scip_swift_version_output();
// The gates above, returning the version output they checked.
std::string checked_scip_version_output();
std::string checked_scip_swift_version_output();

}  // namespace detail

// ---------------------------------------------------------------------------
// SCIP enrichment attempt.

// The outcome of one SCIP attempt. "available": db_path is the converter's
// database, reason and stderr none. "failed" / "unavailable": db_path none,
// reason a non-empty line, stderr the complete failure text.
struct ScipAttempt {
  std::string state{};
  std::optional<std::string> reason{};
  std::optional<std::string> stderr_text{};
  std::optional<std::filesystem::path> db_path{};
  bool operator==(const ScipAttempt&) const = default;
};

// Whether a snapshot database with the converter's tables has rows in both
// `chunks` and `mentions`. A missing table raises common::SqliteError.
bool index_has_navigation_data(common::Database& conn);

namespace detail {

// The first line of `text` holding more than white space, untrimmed, or
// none; lines end at LF, CR, CR LF, VT, FF, U+001C-U+001E, U+0085, U+2028
// and U+2029.
std::optional<std::string> first_nonblank_line(std::string_view text);

// What lets an attempt take the converted output of an earlier one instead
// of running the indexer: the folder that keeps the last available output
// with its key, and the parts of the key the attempt cannot find itself.
// The key is HEAD's tree id, the capture's source digest, the language, the
// indexer's command and environment, the indexer's version (its
// `--version` output) and the converter's version; any change of one runs
// the indexer again. The folder holds "index.db" (the converter's database
// as it came out) and "key" (written after it, so a half-stored output is
// never taken); a damaged folder is a miss. The indexer is asked for its
// version on every attempt; one that cannot answer is never reused.
struct ScipReuse {
  std::filesystem::path dir;
  std::string tree;
  std::string source_hash;
};

// Gates, the language's indexer into <scratch>/index.scip and
// `scip expt-convert` into <scratch>/index.db, both run in `repo_path`.
// Every expected failure comes back as a failed or unavailable attempt;
// other errors propagate. `language` must be a key of INDEXER_BY_LANGUAGE.
// With `reuse`, an output kept under an equal key is copied to
// <scratch>/index.db in place of both steps, and an available output is kept
// for the next attempt; keeping or taking it never fails the attempt.
ScipAttempt attempt_scip(const std::filesystem::path& repo_path, const std::string& language,
                         const std::optional<std::string>& scheme, const std::string& slug,
                         const std::filesystem::path& scratch, const ScipReuse* reuse = nullptr);
// The line of a failure text that says why. A first non-blank line that
// ends in ":" is a header ("<step> failed (<command>):"): then the first
// later line with the word "error" (any case), else the last non-blank
// line, stripped, after the header's part before " (" and ": ". Otherwise
// the first non-blank line; none when every line is blank.
std::optional<std::string> failure_reason_line(std::string_view text);
// An attempt in `state` with `text` as stderr and failure_reason_line of it
// as reason (else `fallback_reason` when non-empty, else the state).
ScipAttempt attempt_from_text(const std::string& text, const std::string& state,
                              const std::optional<std::string>& fallback_reason = std::nullopt);
// attempt_from_text of the error's message with its type name as fallback.
ScipAttempt attempt_from_exception(const common::Error& error, const std::string& state);

}  // namespace detail

// ---------------------------------------------------------------------------
// Zoekt shard build.

// Whether `name` is one of the slug's shard files: "<slug>_v" then the full
// rest matching [0-9]+\.[0-9]{5}\.zoekt. The temporary form adds one or
// more "." plus a run of letters and digits, then ".tmp". Never matches
// another slug's files ("api" vs "api_v2" or "api-gateway").
bool is_zoekt_shard_name(std::string_view slug, std::string_view name);
bool is_zoekt_temp_shard_name(std::string_view slug, std::string_view name);

namespace detail {

// git -C <repo> config zoekt.name <slug>, as the step "git config zoekt.name".
void pin_zoekt_repo_name(const std::filesystem::path& repo_path, const std::string& slug);
// zoekt-git-index -index <dir> -incremental=false -submodules=false <repo>.
std::vector<std::string> zoekt_index_cmd(const std::filesystem::path& zoekt_dir,
                                         const std::filesystem::path& repo_path);
// The number in the first "attempting to index N total files", or none
// (also when it does not fit in 64 bits).
std::optional<std::int64_t> parse_indexed_file_count(std::string_view output);
// The size above which zoekt-git-index skips a file (its default).
inline constexpr std::int64_t ZOEKT_FILE_LIMIT = 2097152;
// One "warning: " line when the reported count falls short of `expected` by
// more than the files `skipped` on purpose; the line names those counts.
void warn_on_coverage_shortfall(const std::string& slug, std::int64_t expected, std::string_view output,
                                const SkippedOnPurpose& skipped = {});
// Deletes the slug's stranded temporary shards in <data_dir(root)>/.zoekt
// and returns the deleted paths in order; deletion errors are skipped.
std::vector<std::filesystem::path> sweep_zoekt_tmp_orphans(
    const std::string& slug, const std::optional<std::filesystem::path>& root = std::nullopt);

// The shard stage of an index run, in order: creates <data_dir(root)>/.zoekt
// with its ancestors, pins the name, counts the tracked blobs, runs
// zoekt-git-index in the repository, checks the coverage and sweeps the
// slug's stranded temporary shards. Returns the tracked blob count. Raises
// common::OSError when the folder cannot be made, and the step runner's and
// git queries' errors.
std::int64_t build_zoekt_shards(const std::filesystem::path& repo_path, const std::string& slug,
                                const std::optional<std::filesystem::path>& root = std::nullopt);

// What the shard stage leaves to print: the expected count, the indexer's
// standard error and, when the indexer reported fewer files, the files it
// skips on purpose, for the coverage check.
struct ShardBuild {
  std::int64_t tracked = 0;
  std::string indexer_stderr{};
  SkippedOnPurpose skipped{};
};

// The shard stage as above, printing nothing: the coverage check is left to
// ShardBuild's holder. Safe to run on another thread than the run's (it
// touches no state of the run's and writes nothing to the streams).
ShardBuild build_zoekt_shards_quietly(const std::filesystem::path& repo_path, const std::string& slug,
                                      const std::optional<std::filesystem::path>& root = std::nullopt);

}  // namespace detail
// ---------------------------------------------------------------------------
// Slug and path ownership. Paths are compared as exact, case-sensitive text
// in canonical form. Reads the registry, never writes it.

// The slug a run for `repo_path` should use: the slug of the first
// registered row (registry order) whose path has the same lenient form,
// else repo_slug of the base name, checked with the one-path-per-slug rule.
// Raises IndexingError, configuration::InvalidValueError, common::OSError
// (the given path cannot be resolved) and registry errors.
std::string resolve_slug_for_path(registry::Registry& registry, const std::filesystem::path& repo_path);

namespace detail {

// Absolute, existing symbolic links followed, "." / ".." and repeated or
// trailing separators removed; missing components kept as written. Raises
// common::OSError (a link loop, a directory that may not be read).
std::filesystem::path lenient_path(const std::filesystem::path& path);
// The same, but a path that does not exist raises common::OSError too.
std::filesystem::path strict_path(const std::filesystem::path& path);

// IndexingError "<repo_path> is already indexed as '<other>'. ..." when a
// row of another slug holds `repo_path` (a lenient form).
void reject_duplicate_slug_for_path(registry::Registry& registry, const std::string& slug,
                                    const std::filesystem::path& repo_path);
// IndexingError "slug '<slug>' is already bound to <path>, not ..." when the
// slug's row holds another existing path; a stored path that no longer
// exists is a move and passes.
void reject_slug_bound_to_another_path(registry::Registry& registry, const std::string& slug,
                                       const std::filesystem::path& repo_path);

}  // namespace detail

// ---------------------------------------------------------------------------
// Persisted per-repository choices and the watch suppression rule.

namespace detail {

// Each returns the explicit value when given, else the slug's stored
// choice, else the default (SCIP on, no scheme, no language override, no
// include prefixes).
bool resolve_scip_enabled(registry::Registry& registry, const std::string& slug, std::optional<bool> cli);
std::optional<std::string> resolve_scheme(registry::Registry& registry, const std::string& slug,
                                          const std::optional<std::string>& scheme);
std::optional<std::string> resolve_language(registry::Registry& registry, const std::string& slug,
                                            const std::optional<std::string>& language);
std::vector<std::string> resolve_semantic_include(registry::Registry& registry, const std::string& slug,
                                                  const std::optional<std::vector<std::string>>& include);

// Raises UnsupportedLanguageError "'<slug>' has a persisted language
// override '<x>' that is no longer supported (expected one of [...])" when
// `language_override` is not a key of INDEXER_BY_LANGUAGE.
void validate_language_override(const std::string& slug, const std::string& language_override);

// The run's values the suppression rule reads; `explicit_scip`, `language`
// and `scheme` are the run's explicit arguments, not the resolved ones.
struct SuppressionArgs {
  bool watch = false;
  bool scip_enabled = true;
  std::optional<bool> explicit_scip{};
  std::optional<std::string> language{};
  std::optional<std::string> scheme{};
  std::string head{};
};

// True when a watch reindex would repeat a SCIP attempt that already failed
// (or was unavailable) at this very HEAD with the same language and scheme.
bool scip_suppressed(const std::optional<registry::RegisteredRepo>& entry, const SuppressionArgs& args);

}  // namespace detail

// ---------------------------------------------------------------------------
// Failure recording.

namespace detail {

// The first non-blank line of the error's message, else its type name.
std::string first_line_summary(const std::exception& error);

// Marks the slug's row failed (ORIGIN_FAILED_HARD, `reason`, `text`). When
// that write raises, prints one "warning: recording the failed run for
// <slug> also failed — ..." line and returns; the caller raises its own
// error either way. An interrupt passes through.
void record_failure_best_effort(registry::Registry& registry, const std::string& slug,
                                const std::filesystem::path& repo_path, const std::string& language,
                                const std::string& reason, const std::string& text);

}  // namespace detail
}  // namespace trevik::tamberlo
