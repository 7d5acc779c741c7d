// Temporary directories and throw-away git repositories for tests. git runs
// for real, through the process runner, with an isolated configuration.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.hpp"

namespace trevik::test_support {

// A fresh directory under the system temporary folder, removed with all its
// content on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "trevik-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// The environment entries that keep the user's and the system's git
// configuration out of a git run (for common::RunOptions::env).
std::map<std::string, std::optional<std::string>> isolated_git_env();

// The names of the entries of a directory, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

// Writes `bytes` to `path`, creating the parent directories.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole content of a file (throws when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// A git repository with branch "main" in a directory of its own (a new
// temporary directory unless one is given; a given directory is not removed).
class GitRepo {
 public:
  GitRepo();
  explicit GitRepo(const std::filesystem::path& root);
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes a file relative to the root (parents created).
  void write(const std::filesystem::path& relative, std::string_view bytes) const;
  void remove(const std::filesystem::path& relative) const;
  // git add -A.
  void add_all() const;
  // Commits what is staged (empty commits allowed) and returns the new HEAD.
  std::string commit(const std::string& message) const;
  // write + add_all + commit for several files at once.
  std::string commit_files(const std::vector<std::pair<std::string, std::string>>& files,
                           const std::string& message = "update") const;
  std::string head() const;

  // Runs git with `args` in the root. With `check` a non-zero exit throws
  // std::runtime_error carrying git's stderr.
  common::RunResult run_git(const std::vector<std::string>& args, bool check = true) const;

 private:
  void init() const;
  std::unique_ptr<TempDir> owned_;
  std::filesystem::path root_;
};

}  // namespace trevik::test_support
