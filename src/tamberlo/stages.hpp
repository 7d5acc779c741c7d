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

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {

// ---------------------------------------------------------------------------
// Git queries. Each runs `git -C <repo_path> ...` with the process's own
// environment; only the exit status decides success.

// Raises NotAGitRepositoryError when `repo_path` is not inside a git work
// tree (a path inside a .git directory passes). A missing git raises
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
// The tracked paths (git ls-files -z) as raw bytes, in index order, with no
// empty entry. Raises NotAGitRepositoryError.
std::vector<std::string> git_tracked_files(const std::filesystem::path& repo_path);
// The number of tracked index entries that are not submodules (gitlinks).
// Raises NotAGitRepositoryError.
std::int64_t tracked_blob_count(const std::filesystem::path& repo_path);

}  // namespace detail
}  // namespace trevik::tamberlo
