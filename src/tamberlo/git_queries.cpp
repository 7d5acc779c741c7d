// What the pipeline reads from git: work-tree check, HEAD, tracked paths and
// the number of tracked blobs.
#include <algorithm>
#include <charconv>
#include <future>
#include <set>
#include <sstream>
#include <utility>

#include "common/git_modes.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "tamberlo/git_queries.hpp"
#include "tamberlo/run_step.hpp"

namespace trevik::tamberlo {
namespace {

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
  const auto result = git(repo_path, {"rev-parse", "--is-inside-work-tree", "--is-bare-repository"});
  if (result.returncode != 0) {
    throw NotAGitRepositoryError(
        git_failure(repo_path, " is not a git repository (git rev-parse --is-inside-work-tree: ", result));
  }
  // Two lines: inside the work tree, then bare.
  const std::vector<std::string> answers = common::splitlines(detail::decode_output(result.stdout_data));
  if (answers.size() == 2 && answers[1] == "true") {
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is a bare git repository: it has no working tree to index — clone it "
                                 "(git clone " +
                                 repo_path.string() + ") and index the clone");
  }
}

void ensure_indexable_repo(const std::filesystem::path& repo_path) { (void)detail::git_head(repo_path); }

namespace detail {

std::string git_head(const std::filesystem::path& repo_path) {
  // One command answers the three questions on the common path; when it
  // fails they are asked one at a time, so that each error is the one its
  // own command gives.
  const auto all = git(repo_path, {"rev-parse", "--is-inside-work-tree", "--is-bare-repository", "HEAD"});
  if (all.returncode == 0) {
    const std::vector<std::string> answers = common::splitlines(detail::decode_output(all.stdout_data));
    if (answers.size() == 3 && answers[1] != "true") return common::strip(answers[2]);
  }
  ensure_git_repo(repo_path);
  const auto result = git(repo_path, {"rev-parse", "HEAD"});
  if (result.returncode != 0) {
    throw IndexingError(git_failure(repo_path, " has no commits yet (git rev-parse HEAD: ", result));
  }
  return common::strip(decode_output(result.stdout_data));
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
