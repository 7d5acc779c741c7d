// The source walk and git's ignore filter over real git repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "chunker/source_walk.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace trevik::chunker {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::GitRepo;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Keeps the walk's order, so comparing the result also checks sorting. EXPECT_EQ reports a
// file_path that differs from root / rel_path without stopping the test.
std::vector<std::string> rel_paths(const std::vector<SourceFile>& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const SourceFile& f : files) {
    EXPECT_EQ(f.file_path, root / f.rel_path);
    out.push_back(f.rel_path);
  }
  return out;
}

// A git stand-in on PATH that records each call's arguments and input and
// then exits with `status` after printing `output`.
class FakeGit {
 public:
  // The output becomes the format string of the shell's printf, so a C++ "\\0" reaches the caller
  // as a NUL byte, and a percent sign or single quote would not pass through literally. The call
  // log is appended to, while the recorded input is overwritten by each call.
  FakeGit(int status, std::string_view output) {
    write_file(dir_ / "git", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "calls").string() + "'\ncat > '" +
                                 (dir_ / "stdin").string() + "'\nprintf '" + std::string(output) +
                                 "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(dir_ / "git", fs::perms::owner_all);
    const char* old_path = ::getenv("PATH");
    path_.emplace("PATH", (dir_.path().string() + ":" + (old_path ? old_path : "")).c_str());
  }
  // The log file appears with the first call, so an empty string means that git was not started.
  // input() has no such check and needs a call to have happened.
  std::string calls() const {
    return fs::exists(dir_ / "calls") ? test_support::read_file(dir_ / "calls") : "";
  }
  std::string input() const { return test_support::read_file(dir_ / "stdin"); }

 private:
  TempDir dir_{"trevik-fake-git-"};
  // Filled in the constructor body, once the script exists. Declared after dir_, so it is
  // destroyed before the folder its value names.
  std::optional<ScopedEnv> path_;
};

// A repository below a folder named "build", holding everything the filter
// must tell apart: ignored names git would quote or read as pathspec magic,
// a submodule, nested repositories, symbolic links in and out, and nested
// ignored directories.
class SourceWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    const GitRepo library(outside_ / "library");
    library.commit_files({{"m.py", "x = 1\n"}});
    write_file(outside_ / "private_key.py", "KEY = 'secret'\n");

    // The parent folder's name must not matter: the walk drops src/build inside the root, yet
    // lists files of a root that itself lies below "build".
    repo_.emplace(outside_ / "build" / "repo");
    const GitRepo& r = *repo_;
    r.write(".gitignore",
            "secret.py\ncafé.py\n:secret.py\ngen/\nthird_party/\n*.log.py\nlocal/settings.py\n");
    // README.md and x.PY fail the extension test, which is case-sensitive. The build, node_modules
    // and dist files match no line of .gitignore, so their absence from the results comes from the
    // walk's own directory rules. x.py is a folder here, and its inner.go must still be found.
    for (const char* p : {"a.py", "a-b.py", "a/b.py", "secret.py", "café.py", ":secret.py", ":!x.py",
                          "gen/keep.py", "gen/drop.py", "x.PY", "x.py/inner.go", "trace.log.py", "README.md",
                          "src/app.ts", "src/build/out.py", "src/node_modules/z.py",
                          "node_modules/pkg/index.ts", "dist/d.py", "local/settings.py"}) {
      r.write(p, "pass\n");
    }
    r.add_all();
    r.commit("files");
    // Current git refuses to clone a submodule from a local path unless the file protocol is
    // allowed.
    r.run_git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", (outside_ / "library").string(),
               "vend"});
    r.commit("submodule");
    // Untracked nested repositories: one inside an ignored folder, one not.
    for (const char* nested : {"third_party/lib", "tools/own"}) {
      fs::create_directories(root() / nested);
      r.run_git({"init", "-q", nested});
    }
    r.write("third_party/lib/t.py", "pass\n");
    r.write("tools/own/y.rb", "pass\n");

    fs::create_symlink("a.py", root() / "link_in.py");
    fs::create_symlink(outside_ / "private_key.py", root() / "notes.py");
    fs::create_symlink(".git/config", root() / "git_config.py");
    fs::create_symlink("node_modules/pkg/index.ts", root() / "hidden.ts");
    fs::create_symlink("missing.py", root() / "broken.py");
    fs::create_symlink("src", root() / "linked_src");
    fs::create_symlink(outside_.path(), root() / "linked_outside");
    // Opening a FIFO for reading can block until a writer appears, so a walk that opened this
    // entry could hang the test.
    ASSERT_EQ(::mkfifo((root() / "pipe.py").c_str(), 0600), 0);
    write_file(root() / "bad\xff.py", "pass\n");
  }

  const fs::path& root() const { return repo_->root(); }

  // Holds the repository as well as the files outside it, so it is declared before repo_ and
  // outlives it.
  TempDir outside_{"trevik-walk-"};
  // Keeps ignore rules from the developer's own git configuration out of the results.
  ScopedEnv global_config_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  std::optional<GitRepo> repo_;
};

TEST_F(SourceWalk, ListsWhatGitDoesNotIgnoreInComponentOrder) {
  // Comparing whole strings would give a-b.py, a.py, a/b.py, since '-' < '.' < '/' in ASCII.
  // Comparing component by component puts "a" first, because it is a prefix of the other two
  // names.
  EXPECT_EQ(rel_paths(iter_source_files(root()), root()),
            (std::vector<std::string>{
                ":!x.py",  // an ignored ":secret.py" does not read as magic
                "a/b.py",  // component order: a/ < a-b.py < a.py
                "a-b.py",
                "a.py",
                "link_in.py",  // a link to a file of the repository
                "src/app.ts",
                "tools/own/y.rb",  // nested repository, folder not ignored
                "vend/m.py",       // submodule checkout
                "x.py/inner.go",
            }));

  // Include prefixes rescue from git's rules only, never from an ignored
  // directory such as src/build.
  EXPECT_EQ(rel_paths(iter_source_files(root(), {"gen", "src/build", "local/settings.py", "third_party/lib"}),
                      root()),
            (std::vector<std::string>{":!x.py", "a/b.py", "a-b.py", "a.py", "gen/drop.py", "gen/keep.py",
                                      "link_in.py", "local/settings.py", "src/app.ts", "third_party/lib/t.py",
                                      "tools/own/y.rb", "vend/m.py", "x.py/inner.go"}));

  EXPECT_EQ(gitignored(root(), {"a.py", "secret.py", "café.py", ":secret.py", ":!x.py", "third_party", "vend",
                                "trace.log.py"}),
            (std::set<std::string>{"secret.py", "café.py", ":secret.py", "third_party", "trace.log.py"}));
}

// Git never counts a path of its index as ignored (secret.py, added past
// the ignore rules, among them): given the index's paths, the walk lists the
// same files and asks git only about the others, the nested repositories'
// folders included; the submodule's folder is an index entry.
TEST_F(SourceWalk, PathsOfTheIndexAreNotAskedOfGit) {
  repo_->run_git({"add", "-f", "secret.py"});
  const std::string listing = repo_->run_git({"ls-files", "-z"}).stdout_data;
  TrackedPaths tracked;
  // With -z git ends every path with a NUL and does not quote it, so the loop needs no step for a
  // last, unterminated path.
  for (std::size_t at = 0, end; (end = listing.find('\0', at)) != std::string::npos; at = end + 1)
    tracked.insert(std::string_view(listing).substr(at, end - at));
  ASSERT_TRUE(tracked.contains("secret.py") && tracked.contains("vend"));
  const std::vector<std::string> prefixes = {"gen", "local/settings.py"};
  for (const auto& include : {std::vector<std::string>{}, prefixes}) {
    const std::vector<std::string> listed = rel_paths(iter_source_files(root(), include), root());
    EXPECT_EQ(rel_paths(iter_source_files(root(), include, &tracked), root()), listed);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "secret.py"), listed.end());
  }

  const FakeGit git(0, "");
  iter_source_files(root(), {}, &tracked);
  // Files in nested repositories are not asked about one by one; their folder stands for them.
  // Tracked paths such as a.py and secret.py are missing from the input. The s suffix keeps the
  // text beyond the first NUL.
  EXPECT_EQ(git.input(),
            "./:secret.py\0./café.py\0./gen/drop.py\0./gen/keep.py\0./link_in.py\0"
            "./local/settings.py\0./third_party/lib\0./tools/own\0./trace.log.py\0"s);
  const std::vector<SourceFile> candidates = iter_source_files(root());
  for (const SourceFile& file : candidates) tracked.insert(file.rel_path);
  for (const char* nested : {"third_party/lib", "tools/own"}) tracked.insert(nested);
  const FakeGit unasked(0, "");
  EXPECT_FALSE(iter_source_files(root(), {}, &tracked).empty());
  EXPECT_EQ(unasked.calls(), "");
}

TEST(SourceWalkGit, WithoutWorkingGitNothingIsIgnored) {
  const ScopedEnv global_config("GIT_CONFIG_GLOBAL", "/dev/null");
  const GitRepo repo;
  repo.write(".gitignore", "secret.py\n");
  repo.write("secret.py", "");
  repo.write("z/a.py", "");
  const std::vector<std::string> everything = {"secret.py", "z/a.py"};
  EXPECT_EQ(rel_paths(iter_source_files(repo.root()), repo.root()), std::vector<std::string>{"z/a.py"});
  {
    SCOPED_TRACE("git exits with 1");
    // check-ignore exits with 1 when none of the paths is ignored, so this is an ordinary answer.
    const FakeGit git(1, "");
    EXPECT_EQ(rel_paths(iter_source_files(repo.root()), repo.root()), everything);
    EXPECT_EQ(git.calls(), "-C " + repo.root().string() + " check-ignore -z --stdin\n");
  }
  {
    SCOPED_TRACE("git fails");
    // The output names secret.py, but the failing status must make the walk disregard it.
    const FakeGit git(128, "./secret.py\\0");
    EXPECT_EQ(rel_paths(iter_source_files(repo.root()), repo.root()), everything);
  }
  {
    SCOPED_TRACE("git printing paths that were not asked");
    // Neither "elsewhere.py" nor the folder "z" was asked about, and the last record is empty.
    // Accepting "z" would wrongly drop z/a.py.
    const FakeGit git(0, "./elsewhere.py\\0./z\\0\\0");
    EXPECT_EQ(rel_paths(iter_source_files(repo.root()), repo.root()), everything);
  }
  {
    SCOPED_TRACE("no git on PATH");
    const TempDir empty;
    const ScopedEnv path("PATH", empty.path().c_str());
    EXPECT_EQ(rel_paths(iter_source_files(repo.root()), repo.root()), everything);
  }
}

TEST(SourceWalkInput, PathsGoToGitAsDotSlashNulSeparated) {
  const TempDir dir;
  write_file(dir / "b.py", "");
  write_file(dir / "a b/c.go", "");
  write_file(dir / "line\nbreak.py", "");
  // printf turns \n into a real line break, so the answer matches the third file's name and
  // removes just that one.
  const FakeGit git(0, "./line\\nbreak.py\\0");
  EXPECT_EQ(rel_paths(iter_source_files(dir.path()), dir.path()),
            (std::vector<std::string>{"a b/c.go", "b.py"}));
  EXPECT_EQ(git.input(), "./a b/c.go\0./b.py\0./line\nbreak.py\0"s);
}

TEST(SourceWalkInput, GitStartsOnlyForCandidates) {
  const TempDir dir;
  write_file(dir / "README.md", "");
  write_file(dir / "x.PY", "");
  write_file(dir / "build" / "a.py", "");
  const FakeGit git(0, "");
  EXPECT_TRUE(iter_source_files(dir.path()).empty());
  EXPECT_TRUE(iter_source_files(dir / "missing").empty());
  EXPECT_TRUE(gitignored(dir.path(), {}).empty());
  EXPECT_EQ(git.calls(), "");
}

TEST(SourceWalkInput, NotARepositoryListsEveryCandidate) {
  const TempDir dir;
  // Stops git from searching above the temporary folder. If a repository were found there, the
  // .gitignore below would take effect and hide a.py.
  const ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().parent_path().c_str());
  write_file(dir / ".gitignore", "a.py\n");
  write_file(dir / "a.py", "");
  write_file(dir / "z" / "b.sql", "");
  EXPECT_EQ(rel_paths(iter_source_files(dir.path()), dir.path()),
            (std::vector<std::string>{"a.py", "z/b.sql"}));
}

}  // namespace
}  // namespace trevik::chunker
