/*
 * Creates and clears temporary directories and drives git in them as a child process. A repository
 * first gets its root directory, then init creates the .git folder and appends settings to its
 * config; each later git command passes through run_git, which sets the working directory and the
 * environment. Writing and removing touch only the working tree, so add_all has to run before
 * commit for a change to be recorded.
 */
#include "support/temp_repo.hpp"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace trevik::test_support {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so the pattern has to be a writable string and holds the
  // real directory name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  // Canonical, so that paths compare equal to what git and realpath report.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // File-system errors go into ec and are dropped, because an exception leaving a destructor would
  // end the whole test run.
  std::error_code ec;
  // Restore write permission on anything a test made read-only first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Deleting an entry needs write permission on its directory, not on the entry, so files are
    // left alone. Symbolic links are skipped because the change would reach through them to a
    // target that may lie outside the tree. The permission is added before the iterator steps into
    // the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::optional<std::string>> isolated_git_env() {
  return {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
}

std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  common::make_parent_dirs(path);
  common::write_file_bytes(path, bytes);
}

std::string read_file(const std::filesystem::path& path) { return common::read_file_bytes(path); }

// root_ is read from owned_, so owned_ must stay declared before root_ in the class: members are
// initialised in the order of declaration.
GitRepo::GitRepo() : owned_(std::make_unique<TempDir>("trevik-repo-")), root_(owned_->path()) { init(); }

GitRepo::GitRepo(const std::filesystem::path& root) : root_(root) {
  std::filesystem::create_directories(root_);
  init();
}

void GitRepo::init() const {
  run_git({"init", "-q", "-b", "main"});
  // The settings every test repository needs, written as `git config` would
  // write them: three processes fewer per repository. Automatic maintenance is
  // off, so that a commit starts no background git of its own.
  const std::filesystem::path config = root_ / ".git" / "config";
  // write_file replaces the whole file, so what git init wrote is read back first and kept in
  // front.
  write_file(config, read_file(config) +
                         "[user]\n\tname = Trevik Test\n\temail = test@example.invalid\n"
                         "[commit]\n\tgpgsign = false\n[maintenance]\n\tauto = false\n[gc]\n\tauto = 0\n");
}

void GitRepo::write(const std::filesystem::path& relative, std::string_view bytes) const {
  write_file(root_ / relative, bytes);
}

void GitRepo::remove(const std::filesystem::path& relative) const {
  std::filesystem::remove(root_ / relative);
}

void GitRepo::add_all() const { run_git({"add", "-A"}); }

std::string GitRepo::commit(const std::string& message) const {
  run_git({"commit", "-q", "--allow-empty", "-m", message});
  return head();
}

std::string GitRepo::commit_files(const std::vector<std::pair<std::string, std::string>>& files,
                                  const std::string& message) const {
  for (const auto& [path, bytes] : files) write(path, bytes);
  // This stages the whole working tree, so earlier writes and removals that are not in files
  // become part of the same commit.
  add_all();
  return commit(message);
}

// git ends the hash with a newline, which is stripped. Before the first commit HEAD names nothing,
// so the call throws.
std::string GitRepo::head() const { return common::rstrip(run_git({"rev-parse", "HEAD"}).stdout_data); }

common::RunResult GitRepo::run_git(const std::vector<std::string>& args, bool check) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  common::RunOptions options;
  options.cwd = root_;
  options.env = isolated_git_env();
  common::RunResult result = common::run_process(argv, options);
  if (check && result.returncode != 0) {
    throw std::runtime_error(common::join(argv, " ") + " failed (" + std::to_string(result.returncode) +
                             "): " + result.stderr_data);
  }
  return result;
}

}  // namespace trevik::test_support
