// What the pipeline reads from git: work-tree check, HEAD, tracked paths and
// the number of tracked blobs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <utility>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/git_modes.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "tamberlo/git_queries.hpp"
#include "tamberlo/run_step.hpp"
#include "zoekt/git_tree.hpp"

extern char** environ;

namespace trevik::tamberlo {
namespace {

namespace fs = std::filesystem;

// git -C <repo_path> <args...>, process environment inherited, no working
// directory of its own. A missing git raises common::ProcessStartError.
common::RunResult git(const std::filesystem::path& repo_path, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo_path.string()});
  return common::run_process(args);
}

// "<path><fragment><git's stderr, stripped>)".
std::string git_failure(const std::filesystem::path& repo_path, std::string_view fragment,
                        const common::RunResult& result) {
  return repo_path.string() + std::string(fragment) +
         common::strip(detail::decode_output(result.stderr_data)) + ")";
}

// The entries of a -z listing, without the empty piece after the last NUL.
// Raises NotAGitRepositoryError naming the top of the work tree that holds
// the folder `repo_path`, and the command that indexes it.
[[noreturn]] void throw_inside_work_tree(const std::filesystem::path& repo_path) {
  const auto top = git(repo_path, {"rev-parse", "--show-toplevel"});
  const std::string top_path = common::strip(detail::decode_output(top.stdout_data));
  if (top.returncode != 0 || top_path.empty()) {
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is a folder inside a git repository, not its top: index the folder "
                                 "that holds .git");
  }
  throw NotAGitRepositoryError(repo_path.string() + " is a folder inside the git repository " + top_path +
                               ", not its top: index the repository (trevik index " + top_path + ")");
}

std::vector<std::string> nul_split(const std::string& bytes) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start) entries.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return entries;
}

}  // namespace

void ensure_git_repo(const std::filesystem::path& repo_path) {
  const auto result =
      git(repo_path, {"rev-parse", "--is-inside-work-tree", "--is-bare-repository", "--show-prefix"});
  if (result.returncode != 0) {
    throw NotAGitRepositoryError(
        git_failure(repo_path, " is not a git repository (git rev-parse --is-inside-work-tree: ", result));
  }
  // Three lines: inside the work tree, bare, and the folder's path below the
  // work tree's top (empty at the top and outside a work tree).
  const std::vector<std::string> answers = common::splitlines(detail::decode_output(result.stdout_data));
  if (answers.size() >= 2 && answers[1] == "true") {
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is a bare git repository: it has no working tree to index — clone it "
                                 "(git clone " +
                                 repo_path.string() + ") and index the clone");
  }
  // Outside a work tree and not bare: the folder is a repository's git
  // folder (.git) or lies in it, whose files are no sources.
  if (answers.size() >= 2 && answers[0] != "true") {
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is inside a repository's git folder, not its working tree: index the "
                                 "folder that holds .git");
  }
  // A folder below the top of a work tree: its runs would list only the
  // folder's files while the search shards hold the whole repository, and
  // would pin the search name in the settings the whole repository shares.
  if (answers.size() >= 3 && !answers[2].empty()) throw_inside_work_tree(repo_path);
}

void ensure_indexable_repo(const std::filesystem::path& repo_path) { (void)detail::git_head(repo_path); }

namespace detail {

// Appends `field` ended by a NUL, so that no two lists of fields run together.
void put_field(std::string& out, std::string_view field) {
  out.append(field);
  out.push_back('\0');
}

namespace {

// Whether git settings text holds `word` (lower case) in any case.
bool mentions(std::string_view settings, std::string_view word) {
  return std::search(settings.begin(), settings.end(), word.begin(), word.end(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         }) != settings.end();
}

// Whether git settings text may pull in other files ([include], [includeIf]).
bool may_include(std::string_view settings) { return mentions(settings, "include"); }

// The repository's own git settings as bytes, or none when they cannot vouch
// for what the indexer sees: ".git" is not a folder, the settings include
// other files, or replacement objects or grafts may make a commit id stand
// for other content.
std::optional<std::string> repository_settings(const fs::path& repo_path) {
  const fs::path git_dir = repo_path / ".git";
  struct stat st {};
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::string out;
  for (const char* name : {"config", "config.worktree"}) {
    std::string bytes;
    const int error = common::read_file(git_dir / name, bytes, {.regular_only = true});
    if (error == ENOENT && std::string_view(name) != "config") {
      put_field(out, "absent");
      continue;
    }
    if (error != 0 || may_include(bytes)) return std::nullopt;
    put_field(out, bytes);
  }
  if (::lstat((git_dir / "refs" / "replace").c_str(), &st) == 0 ||
      ::lstat((git_dir / "info" / "grafts").c_str(), &st) == 0)
    return std::nullopt;
  std::string packed;
  const int error = common::read_file(git_dir / "packed-refs", packed, {.regular_only = true});
  if (error != 0 && error != ENOENT) return std::nullopt;
  if (packed.find("refs/replace/") != std::string::npos) return std::nullopt;
  return out;
}


}  // namespace

// The git environment and the repository's own settings (see
// repository_settings), or none.
std::optional<std::string> git_context(const fs::path& repo_path) {
  std::vector<std::string_view> git_variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).starts_with("GIT_")) git_variables.emplace_back(*variable);
  }
  std::sort(git_variables.begin(), git_variables.end());
  std::string out;
  for (const std::string_view variable : git_variables) put_field(out, variable);
  put_field(out, "");
  const std::optional<std::string> settings = repository_settings(repo_path);
  if (!settings) return std::nullopt;
  out += *settings;
  return out;
}


std::string git_head(const std::filesystem::path& repo_path) {
  // One command answers the three questions on the common path; when it
  // fails they are asked one at a time, so that each error is the one its
  // own command gives.
  const auto all = git(repo_path, {"rev-parse", "--is-inside-work-tree", "--is-bare-repository", "--show-prefix",
                                   "HEAD"});
  if (all.returncode == 0) {
    const std::vector<std::string> answers = common::splitlines(detail::decode_output(all.stdout_data));
    if (answers.size() == 4 && answers[0] == "true" && answers[1] != "true" && answers[2].empty())
      return common::strip(answers[3]);
  }
  ensure_git_repo(repo_path);
  const auto result = git(repo_path, {"rev-parse", "HEAD"});
  if (result.returncode != 0) {
    throw IndexingError(git_failure(repo_path, " has no commits yet (git rev-parse HEAD: ", result));
  }
  return common::strip(decode_output(result.stdout_data));
}

namespace {

// Appends the stat and bytes of the regular file at `path`, or "absent"
// when nothing is there; false when it is something else or changed while
// it was read. `bytes` receives its content.
bool put_file_state(std::string& key, const fs::path& path, std::string& bytes) {
  struct stat before {}, after {};
  const int error =
      common::read_file(path, bytes, {.regular_only = true, .stat_before = &before, .stat_after = &after});
  if (error == ENOENT) {
    bytes.clear();
    put_field(key, "absent");
    return true;
  }
  if (error != 0 || common::file_stat_of(before) != common::file_stat_of(after)) return false;
  put_field(key, common::file_stat_text(common::file_stat_of(before)));
  put_field(key, bytes);
  return true;
}

// What decides the answer git gives for HEAD at `repo_path` (`key`): the
// path, git's context (git_context) and the repository's HEAD file; when
// HEAD names a branch whose own file names its commit plainly, that commit
// (`named`, as zoekt::head_from_files reads it: the answer git gives once
// the rest lets it answer), else that branch's file and the packed
// references. None when these cannot vouch for the answer: no context, a
// folder or a ".git" that is not the user's own (git may refuse it), a
// branch that names another, or a file that changed while it was read.
struct HeadKey {
  std::string key;
  std::optional<std::string> named;
};
std::optional<HeadKey> head_key(const fs::path& repo_path) {
  const std::optional<std::string> context = git_context(repo_path);
  if (!context) return std::nullopt;
  const fs::path git_dir = repo_path / ".git";
  struct stat top {}, dir {};
  if (::lstat(repo_path.c_str(), &top) != 0 || ::lstat(git_dir.c_str(), &dir) != 0 ||
      top.st_uid != ::geteuid() || dir.st_uid != ::geteuid())
    return std::nullopt;
  HeadKey out;
  std::string& key = out.key;
  put_field(key, repo_path.string());
  key += *context;
  std::string head;
  if (!put_file_state(key, git_dir / "HEAD", head) || head.empty()) return std::nullopt;
  constexpr std::string_view SYMBOLIC = "ref: ";
  if (head.starts_with(SYMBOLIC)) {
    out.named = zoekt::head_from_files(repo_path);
    if (out.named) {
      put_field(key, "named by the branch's own file");
    } else {
      const std::string ref = common::strip(head.substr(SYMBOLIC.size()));
      if (!ref.starts_with("refs/") || ref.find("..") != std::string::npos ||
          ref.find('\0') != std::string::npos)
        return std::nullopt;
      std::string target, packed;
      if (!put_file_state(key, git_dir / ref, target) || target.starts_with("ref:") ||
          !put_file_state(key, git_dir / "packed-refs", packed))
        return std::nullopt;
    }
  }
  key = "trevik head 2\n" + common::sha256_hex(key) + "\n";
  return out;
}

// Whether git's environment variable `variable` ("NAME=value") leaves
// alone which folder git takes for the repository and how it reads it: one
// that only tells git how to reach a remote, who commits, which editor or
// pager to start, or which user's and system's settings to read (git takes
// the repository's format, core.bare and core.worktree from the
// repository's own settings alone).
bool leaves_the_repository_alone(std::string_view variable) {
  static constexpr std::string_view PREFIXES[] = {
      "GIT_SSL_",       "GIT_SSH",          "GIT_HTTP_",          "GIT_PROXY_",
      "GIT_AUTHOR_",    "GIT_COMMITTER_",   "GIT_EDITOR=",        "GIT_PAGER=",
      "GIT_ASKPASS=",   "GIT_TERMINAL_PROMPT=", "GIT_SEQUENCE_EDITOR=", "GIT_CONFIG_GLOBAL=",
      "GIT_CONFIG_SYSTEM=", "GIT_CONFIG_NOSYSTEM="};
  return std::ranges::any_of(PREFIXES, [&](std::string_view prefix) { return variable.starts_with(prefix); });
}

// Whether git takes `repo_path` for the top of a work tree of its own that
// is not bare, as its files plainly say: git's environment names nothing
// that changes that (leaves_the_repository_alone), ".git" is a folder with
// the objects and refs folders git looks for and no common folder
// elsewhere, and its settings file, in lines git reads as they stand, sets
// the format version 0 or 1 and core.bare false at most, with no
// extensions and no work tree named (a folder's owner, an included file
// and replacement objects are head_key's checks). Anything else is left to
// git.
bool plain_work_tree(const fs::path& repo_path) {
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text = *variable;
    if (text.starts_with("GIT_") && !leaves_the_repository_alone(text)) return false;
  }
  const fs::path git_dir = repo_path / ".git";
  struct stat st {};
  for (const char* folder : {"objects", "refs"}) {
    if (::lstat((git_dir / folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  for (const char* file : {"commondir", "config.worktree"}) {
    if (::lstat((git_dir / file).c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  std::string settings;
  if (common::read_file(git_dir / "config", settings, {.regular_only = true}) != 0 ||
      mentions(settings, "worktree") || mentions(settings, "extensions"))
    return false;
  std::string lowered = settings;
  for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  constexpr std::string_view BLANKS = " \t\r";
  auto trimmed = [&](std::string_view text) {
    const std::size_t first = text.find_first_not_of(BLANKS);
    return first == std::string_view::npos ? std::string_view()
                                           : text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
  };
  for (std::string_view rest = lowered; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.back() == '\\') return false;  // continued on the next line
    if (line.front() == '[') {
      // A header alone, or with a comment: a setting after it is left to git.
      const std::size_t close = line.find(']');
      const std::string_view after = close == std::string_view::npos ? "" : trimmed(line.substr(close + 1));
      if (close == std::string_view::npos || !(after.empty() || after.front() == '#' || after.front() == ';'))
        return false;
      continue;
    }
    const std::size_t equals = line.find('=');
    const std::string_view name = trimmed(line.substr(0, equals));
    const std::string_view value = equals == std::string_view::npos ? "" : trimmed(line.substr(equals + 1));
    if (name == "bare" && value != "false") return false;
    if (name == "repositoryformatversion" && value != "0" && value != "1") return false;
  }
  return true;
}

}  // namespace

std::string kept_git_head(const fs::path& repo_path, const fs::path& kept) {
  const std::optional<HeadKey> key = head_key(repo_path);
  // The branch's own file names the commit git would, in a work tree git
  // plainly takes for its own: git would answer with it.
  if (key && key->named && plain_work_tree(repo_path)) return *key->named;
  std::string recorded;
  if (key && common::read_small_file(kept, recorded) == 0 && recorded.starts_with(key->key)) {
    const std::string commit = common::strip(recorded.substr(key->key.size()));
    // A branch's file naming an id of another length than git named is
    // left to git to judge.
    if (zoekt::is_commit_id(commit) && (!key->named || key->named->size() == commit.size()))
      return key->named.value_or(commit);
  }
  const std::string commit = git_head(repo_path);
  // Kept (without waiting for the disk) only when nothing it rests on moved
  // while git answered.
  if (key && zoekt::is_commit_id(commit)) {
    const std::optional<HeadKey> after = head_key(repo_path);
    if (!after || after->key != key->key) return commit;
    try {
      common::make_parent_dirs(kept);
      common::replace_file_bytes(kept, key->key + commit + "\n", {.mode = 0600, .durable = false});
    } catch (const common::OSError&) {
      // The next run asks git.
    }
  }
  return commit;
}

fs::path kept_head(const std::string& slug, const std::optional<fs::path>& root) {
  return fs::path(configuration::capture_stat_cache(slug, root)).replace_extension(".head");
}

std::optional<std::string> git_tree_of(const std::filesystem::path& repo_path, const std::string& commit) {
  const auto result = git(repo_path, {"rev-parse", "--verify", "--quiet", commit + "^{tree}"});
  if (result.returncode != 0) return std::nullopt;
  const std::string tree = common::strip(decode_output(result.stdout_data));
  if (tree.empty()) return std::nullopt;
  return tree;
}

std::string git_index_listing(const std::filesystem::path& repo_path) {
  auto result = git(repo_path, {"ls-files", "--stage", "-z"});
  if (result.returncode != 0) {
    throw NotAGitRepositoryError(git_failure(repo_path, " is not a git repository (git ls-files: ", result));
  }
  return std::move(result.stdout_data);
}

std::optional<orvello::IndexFile> read_index_without_git(const std::filesystem::path& repo_path) {
  for (const char* variable : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE",
                               "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"}) {
    if (std::getenv(variable) != nullptr) return std::nullopt;
  }
  // core.worktree (or a work tree's own settings) may put the work tree elsewhere.
  const std::optional<std::string> settings = repository_settings(repo_path);
  if (!settings || mentions(*settings, "worktree")) return std::nullopt;
  return orvello::read_index_file(repo_path / ".git" / "index");
}

std::filesystem::path kept_index_listing(const std::string& slug, const std::optional<std::filesystem::path>& root) {
  return std::filesystem::path(configuration::capture_stat_cache(slug, root)).replace_extension(".index");
}

std::vector<orvello::IndexEntry> git_index_entries(const std::filesystem::path& repo_path) {
  return orvello::parse_index_listing(git_index_listing(repo_path));
}

std::int64_t count_tracked_blobs(const std::vector<orvello::IndexEntry>& entries) {
  return std::count_if(entries.begin(), entries.end(),
                       [](const orvello::IndexEntry& entry) { return entry.mode != common::GITLINK_MODE; });
}

std::int64_t tracked_blob_count(const std::filesystem::path& repo_path) {
  return count_tracked_blobs(git_index_entries(repo_path));
}

SkippedOnPurpose skipped_on_purpose(const std::filesystem::path& repo_path, std::int64_t size_limit) {
  SkippedOnPurpose skipped;
  // Both listings read every blob: the index's one (binary content) runs on
  // a thread of its own while HEAD's (sizes) runs here.
  auto eol = std::async(std::launch::async,
                        [&repo_path] { return git(repo_path, {"ls-files", "--eol", "-z"}); });
  const auto tree = git(repo_path, {"ls-tree", "-r", "-l", "-z", "HEAD"});
  std::set<std::string> large;
  if (tree.returncode == 0) {
    // "<mode> blob <oid> <size padded>\t<path>"
    for (const std::string& record : nul_split(tree.stdout_data)) {
      const std::size_t tab = record.find('\t');
      if (tab == std::string::npos) continue;
      std::istringstream fields(record.substr(0, tab));
      std::string mode, type, oid, size_text;
      if (!(fields >> mode >> type >> oid >> size_text) || type != "blob") continue;
      std::int64_t size = 0;
      const auto [ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
      if (ec == std::errc() && size > size_limit) large.insert(record.substr(tab + 1));
    }
  }
  skipped.over_limit = static_cast<std::int64_t>(large.size());
  // "i/<eol> w/<eol> attr/<attr> \t<path>": "i/-text" is what git takes
  // for binary content in the index.
  const common::RunResult index = eol.get();
  if (index.returncode == 0) {
    for (const std::string& record : nul_split(index.stdout_data)) {
      const std::size_t tab = record.find('\t');
      if (tab == std::string::npos || !common::starts_with(record, "i/-text")) continue;
      if (!large.count(record.substr(tab + 1))) ++skipped.binary;
    }
  }
  return skipped;
}

}  // namespace detail
}  // namespace trevik::tamberlo
