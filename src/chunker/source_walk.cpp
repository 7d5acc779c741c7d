#include "chunker/source_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "chunker/admission.hpp"
#include "chunker/chunker_internal.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"

namespace trevik::chunker {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds GIT_TIMEOUT{30};

enum class Kind { File, Directory, Link, Other };

struct Entry {
  std::string name;
  Kind kind;
};

Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

// The entries of a directory sorted by name (bytes, which for UTF-8 names is
// code point order), with whether the directory holds a ".git" entry. None
// when it cannot be opened. Below the root a symbolic link is never opened
// as a directory; the repository path itself may be one.
struct Listing {
  std::vector<Entry> entries;
  bool has_git = false;
};

std::optional<Listing> list_directory(const std::string& path, bool follow_link = false) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, &::closedir);
  Listing listing;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") listing.has_git = true;
    Kind kind = Kind::Other;
    switch (d->d_type) {
      case DT_REG: kind = Kind::File; break;
      case DT_DIR: kind = Kind::Directory; break;
      case DT_LNK: kind = Kind::Link; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of_mode(st.st_mode);
        break;
      }
      default: break;
    }
    listing.entries.push_back({std::string(name), kind});
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return listing;
}

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool in_ignored_dir(std::string_view rel_path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel_path.find('/', start);
    if (slash == std::string_view::npos) return false;
    if (configuration::IGNORED_DIRS.contains(rel_path.substr(start, slash - start))) return true;
    start = slash + 1;
  }
}

// A link is listed only when it resolves to a regular file inside the
// repository and outside its ignored directories (`.git` among them).
bool link_to_repository_file(const std::string& link_path, const std::string& real_root) {
  const std::optional<std::string> target = real_path(link_path);
  if (!target) return false;
  const std::string prefix = real_root == "/" ? real_root : real_root + "/";
  if (!target->starts_with(prefix)) return false;
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !in_ignored_dir(std::string_view(*target).substr(prefix.size()));
}

// A listed file and the nested repository it lies in, if any (an index into
// the walk's nested repository roots).
struct Candidate {
  SourceFile file;
  std::optional<std::size_t> nested;
};

// One directory being walked.
struct Frame {
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::string rel_prefix;  // "" for the root, else "<dir>/"
  std::optional<std::size_t> nested;
};

}  // namespace

std::set<std::string> gitignored(const fs::path& repo_path, const std::vector<std::string>& rel_paths) {
  if (rel_paths.empty()) return {};
  // "./" keeps a name starting with ":" from being read as pathspec magic.
  std::string input;
  for (const std::string& p : rel_paths) {
    input += "./";
    input += p;
    input += '\0';
  }
  common::RunResult result;
  try {
    result =
        common::run_process({"git", "-C", repo_path.string(), "check-ignore", "-z", "--stdin"},
                            {.stdin_data = std::move(input),
                             .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(GIT_TIMEOUT)});
  } catch (const std::exception&) {
    return {};
  }
  if (result.returncode != 0) return {};
  std::set<std::string> ignored;
  for (std::string& path : common::split(result.stdout_data, std::string_view("\0", 1))) {
    if (path.empty()) continue;
    if (path.starts_with("./")) path.erase(0, 2);
    ignored.insert(std::move(path));
  }
  return ignored;
}

std::vector<SourceFile> iter_source_files(const fs::path& repo_path,
                                          const std::vector<std::string>& include_prefixes,
                                          const TrackedPaths* tracked) {
  const std::string root = repo_path.string();
  std::optional<Listing> top = list_directory(root.empty() ? "." : root, true);
  if (!top) return {};
  const std::optional<std::string> real_root = real_path(root.empty() ? "." : root);
  if (!real_root) return {};
  const std::string dir_base = root.empty() ? "" : (root.ends_with('/') ? root : root + "/");

  std::vector<Candidate> candidates;
  std::vector<std::string> nested_roots;  // relative paths of nested repositories
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(top->entries), 0, "", std::nullopt});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& entry = frame.entries[frame.next++];
    if (configuration::IGNORED_DIRS.contains(entry.name)) continue;
    if (!common::is_valid_utf8(entry.name)) continue;
    std::string rel = frame.rel_prefix + entry.name;
    if (entry.kind == Kind::Directory) {
      std::optional<Listing> listing = list_directory(dir_base + rel);
      if (!listing) continue;
      std::optional<std::size_t> nested = frame.nested;
      if (listing->has_git && !nested) {
        nested = nested_roots.size();
        nested_roots.push_back(rel);
      }
      // `frame` is not used past this point: the push may move it.
      stack.push_back(Frame{std::move(listing->entries), 0, rel + "/", nested});
      continue;
    }
    if (entry.kind != Kind::File && entry.kind != Kind::Link) continue;
    if (!language_for(entry.name)) continue;
    if (entry.kind == Kind::Link && !link_to_repository_file(dir_base + rel, *real_root)) continue;
    candidates.push_back({SourceFile{repo_path / rel, std::move(rel)}, frame.nested});
  }
  if (candidates.empty()) return {};

  // Files of a nested repository are answered for by its folder: git refuses
  // a path inside a submodule and would then answer for no path at all.
  // A path the index holds is never ignored, and is not asked.
  auto untracked = [&](const std::string& path) { return tracked == nullptr || !tracked->contains(path); };
  std::vector<std::string> query;
  std::vector<bool> nested_used(nested_roots.size(), false);
  for (const Candidate& c : candidates) {
    if (!c.nested) {
      if (untracked(c.file.rel_path)) query.push_back(c.file.rel_path);
    } else if (!nested_used[*c.nested]) {
      nested_used[*c.nested] = true;
      if (untracked(nested_roots[*c.nested])) query.push_back(nested_roots[*c.nested]);
    }
  }
  const std::set<std::string> ignored = gitignored(repo_path, query);

  std::vector<SourceFile> files;
  files.reserve(candidates.size());
  for (Candidate& c : candidates) {
    const std::string& asked = c.nested ? nested_roots[*c.nested] : c.file.rel_path;
    if (ignored.contains(asked) && !detail::force_included(c.file.rel_path, include_prefixes)) {
      continue;
    }
    files.push_back(std::move(c.file));
  }
  return files;
}

}  // namespace trevik::chunker
