// The source files of a repository's working tree that the semantic index
// considers, and git's ignore rules over them.
//
// iter_source_files lists regular files with a supported suffix (admission's
// LANGUAGES), outside the ignored directories (configuration's IGNORED_DIRS,
// tested on the components below the repository path only, and pruned while
// walking), and not ignored by git unless an include prefix forces them in.
// Unlike the syntax baseline it reads the working tree, so a file that git
// neither tracks nor ignores is listed. Order: component by component, each
// component compared by code point (a/b.py, a-b.py, a.py).
//
// What the walk never follows or lists:
// - directories reached through a symbolic link (no loops, nothing outside);
// - a symbolic link to a file, unless its resolved target is a regular file
//   inside the repository and outside its ignored directories (a planted
//   `notes.py -> ~/.ssh/id_ed25519` is never listed);
// - entries whose names are not valid UTF-8, and non-regular files.
// Inside a nested repository (a folder below the root holding a `.git`
// entry, such as a submodule checkout) the files are not sent to git: the
// folder itself is, and its files count as ignored exactly when git ignores
// the folder. So one path that git would refuse never switches the ignore
// filter off for the whole repository.
// Git never reports a path its index holds as ignored: given the index's
// paths, the walk asks git only about the others, and starts no git at all
// when it tracks every listed file (git's check costs a pass over the whole
// index for each path asked, so a tree of 5,000 tracked files took half a
// second of git's CPU time).
//
// Ownership and threads: no shared state; a call blocks its thread while it
// walks and while its one git process runs.
//
// Errors: none. A missing git, a directory that is not a git repository, a
// git that fails or runs past 30 s (then killed): nothing counts as ignored.
// A directory that cannot be read contributes nothing; a repository path
// that cannot be listed gives an empty list and git is not started. Nothing
// is printed.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace trevik::chunker {

// One listed file.
struct SourceFile {
  // The repository path as given, joined with the file's location below it.
  std::filesystem::path file_path;
  // The location relative to the repository root: "/" separators, no "./".
  std::string rel_path;

  bool operator==(const SourceFile&) const = default;
};

// Paths of a git index's entries (any stage), each exactly as the entry
// names it.
using TrackedPaths = std::unordered_set<std::string_view>;

// `tracked`, when given, holds the paths of the repository's index; the
// views need to live only for the call.
std::vector<SourceFile> iter_source_files(const std::filesystem::path& repo_path,
                                          const std::vector<std::string>& include_prefixes = {},
                                          const TrackedPaths* tracked = nullptr);

// Those of `rel_paths` that git's ignore rules exclude, asked of one
// `git check-ignore -z --stdin` run (each path sent as "./<path>"). Git is not
// started for an empty list; any failure gives the empty set.
std::set<std::string> gitignored(const std::filesystem::path& repo_path,
                                 const std::vector<std::string>& rel_paths);

}  // namespace trevik::chunker
