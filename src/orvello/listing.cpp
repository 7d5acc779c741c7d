#include "orvello/listing_internal.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <deque>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/git_index.hpp"
#include "common/git_modes.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "orvello/capture.hpp"
#include "orvello/schema_internal.hpp"
#include "syntax/syntax.hpp"

namespace trevik::orvello {

std::vector<IndexEntry> parse_index_listing(std::string_view listing) {
  std::vector<IndexEntry> entries;
  // One record per git index entry, of about 60 bytes of header and path.
  entries.reserve(listing.size() / 64);
  while (!listing.empty()) {
    const std::size_t nul = listing.find('\0');
    const std::string_view piece = listing.substr(0, nul);
    listing.remove_prefix(nul == std::string_view::npos ? listing.size() : nul + 1);
    const std::size_t tab = piece.find('\t');
    if (tab == std::string_view::npos) continue;
    // Header: "<mode> <object> <stage>", fields split at single spaces.
    const std::string_view header = piece.substr(0, tab);
    const std::size_t first = header.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : header.find(' ', first + 1);
    if (first == 0 || second == std::string_view::npos || second == first + 1 ||
        second + 2 != header.size() || header[second + 1] < '0' || header[second + 1] > '3')
      continue;
    entries.push_back(
        {std::string(header.substr(0, first)), header[second + 1] - '0', std::string(piece.substr(tab + 1))});
  }
  return entries;
}

namespace {

// The mode text git gives `mode`: octal, at least six digits. Written
// digit by digit: the index of an unchanged run is read on its way to the
// capture, and snprintf's formatting took six times as long.
std::string mode_text(std::uint32_t mode) {
  char text[12];
  char* const end = text + sizeof text;
  char* first = end;
  do {
    *--first = static_cast<char>('0' + (mode & 7));
    mode >>= 3;
  } while (mode != 0);
  while (end - first < 6) *--first = '0';
  return std::string(first, end);
}

}  // namespace

std::optional<IndexFile> read_index_file(const std::filesystem::path& path) {
  std::string bytes;
  struct stat before {}, after {};
  if (common::read_file(path, bytes, {.regular_only = true, .stat_before = &before, .stat_after = &after}) != 0 ||
      common::file_stat_of(before) != common::file_stat_of(after))
    return std::nullopt;
  constexpr std::size_t HEADER = 12, HASH = 20;
  if (bytes.size() < HEADER + HASH) return std::nullopt;
  const std::string_view body(bytes.data(), bytes.size() - HASH);
  IndexFile out{.entries = {}, .checksum = bytes.substr(body.size())};
  // A file written without its hash (all zeros) is not checked by git either.
  if (out.checksum.find_first_not_of('\0') == std::string::npos || common::sha1_bytes(body) != out.checksum)
    return std::nullopt;
  std::optional<std::vector<common::GitIndexEntry>> entries = common::parse_git_index(body, HASH);
  if (!entries) return std::nullopt;
  out.entries.reserve(entries->size());
  for (common::GitIndexEntry& entry : *entries)
    out.entries.push_back({mode_text(entry.mode), entry.stage, std::move(entry.path)});
  return out;
}

}  // namespace trevik::orvello

namespace trevik::orvello::detail {

namespace fs = std::filesystem;

std::vector<TrackedEntry> list_tracked_stage0(const fs::path& repo_path) {
  auto result = common::run_process({"git", "-C", repo_path.string(), "ls-files", "--stage", "-z"});
  if (result.returncode != 0) {
    throw SourceCaptureError(repo_path.string() + " is not a git repository (git ls-files --stage: " +
                             common::strip(common::decode_utf8_replace(result.stderr_data)) + ")");
  }
  return stage0_entries(parse_index_listing(result.stdout_data));
}

std::vector<TrackedEntry> stage0_entries(const std::vector<IndexEntry>& index) {
  std::vector<TrackedEntry> entries;
  entries.reserve(index.size());
  for (const IndexEntry& entry : index) {
    if (entry.stage == 0) entries.push_back({entry.mode, entry.path});
  }
  return entries;
}

bool is_ignored_path(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (configuration::IGNORED_DIRS.contains(component)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

Classification classify(std::string_view mode, std::string_view path) {
  if (mode == common::GITLINK_MODE) return {false, "submodule", std::nullopt};
  if (mode == common::SYMLINK_MODE) return {false, "symlink", std::nullopt};
  if (is_ignored_path(path)) return {false, "ignored directory", std::nullopt};
  return {true, std::nullopt, syntax::language_for_path(path)};
}

namespace {

// Where resolving a path got to: the path so far and the number of
// symbolic links followed on the way.
struct Resolution {
  fs::path path;
  int links_followed = 0;
};

// Goes on from `from` through the components `pending`, following each
// symbolic link met (see resolve): resolving a path and then a component
// after it comes to the same place as resolving the two joined.
Resolution resolve_from(Resolution from, std::deque<fs::path> pending) {
  fs::path& out = from.path;
  int& links_followed = from.links_followed;
  while (!pending.empty()) {
    const fs::path component = std::move(pending.front());
    pending.pop_front();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / component;
    std::error_code ec;
    // A chain of more links than the kernel follows is a loop: keep it as written.
    if (links_followed < 40 && fs::is_symlink(fs::symlink_status(next, ec))) {
      const fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++links_followed;
        if (target.is_absolute()) out = target.root_path();
        const fs::path inner = target.relative_path();
        pending.insert(pending.begin(), inner.begin(), inner.end());
        continue;
      }
    }
    out = std::move(next);
  }
  return from;
}

// Absolute, symbolic links followed, "." and ".." applied; components that do
// not exist stay as written. A link is followed even when its target does not
// exist, so a dangling link to a place outside still resolves to that place.
// Raises SourceCaptureError when a relative path meets a working directory
// that is gone.
Resolution resolve_counted(const fs::path& p) {
  std::error_code absolute_error;
  const fs::path absolute = fs::absolute(p, absolute_error);
  if (absolute_error) {
    throw SourceCaptureError("cannot resolve " + common::repr(p.string()),
                             std::make_exception_ptr(common::os_error(absolute_error.value(), p)));
  }
  const fs::path relative = absolute.relative_path();
  return resolve_from({absolute.root_path(), 0}, std::deque<fs::path>(relative.begin(), relative.end()));
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

}  // namespace

fs::path resolve_safe(const fs::path& repo_path, std::string_view rel_path) {
  return SafeResolver(repo_path).resolve(rel_path);
}

SafeResolver::SafeResolver(fs::path repo_path) : repo_path_(std::move(repo_path)) {
  Resolution root = resolve_counted(repo_path_);
  root_ = root.path;
  directories_.emplace(std::string(), Directory{std::move(root.path), root.links_followed, true});
}

const SafeResolver::Directory& SafeResolver::directory(const std::string& relative) {
  if (auto found = directories_.find(relative); found != directories_.end()) return found->second;
  // Resolved from its parent's resolution, so that each folder costs one
  // look at its own name, not one at each folder above it.
  const std::size_t slash = relative.rfind('/');
  const Directory& parent = directory(slash == std::string::npos ? std::string() : relative.substr(0, slash));
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  Resolution resolved = resolve_from({parent.resolved, parent.links_followed}, {fs::path(name)});
  const bool within = is_within(resolved.path, root_);
  return directories_.emplace(relative, Directory{std::move(resolved.path), resolved.links_followed, within})
      .first->second;
}

fs::path SafeResolver::resolve(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  const std::string relative(slash == std::string_view::npos ? std::string_view()
                                                             : rel_path.substr(0, slash));
  if (!directory(relative).within) {
    throw SourceCaptureError("tracked path escapes repository: " + common::repr(rel_path));
  }
  return repo_path_ / fs::path(std::string(rel_path));
}

}  // namespace trevik::orvello::detail
