#include "orvello/listing.hpp"

#include <deque>

#include "common/process.hpp"
#include "common/text.hpp"
#include "components/configuration/configuration.hpp"
#include "orvello/schema.hpp"
#include "syntax/syntax.hpp"

namespace trevik::orvello::detail {

namespace fs = std::filesystem;

std::vector<TrackedEntry> list_tracked_stage0(const fs::path& repo_path) {
  auto result = common::run_process({"git", "-C", repo_path.string(), "ls-files", "--stage", "-z"});
  if (result.returncode != 0) {
    throw SourceCaptureError(repo_path.string() + " is not a git repository (git ls-files --stage: " +
                             common::strip(common::decode_utf8_replace(result.stderr_data)) + ")");
  }
  std::vector<TrackedEntry> entries;
  std::string_view out = result.stdout_data;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view piece = out.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t tab = piece.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view header = piece.substr(0, tab);
    std::string_view path = piece.substr(tab + 1);
    // Header: "<mode> <object> <stage>", split at every single space.
    std::vector<std::string_view> fields;
    std::size_t f = 0;
    while (true) {
      std::size_t sp = header.find(' ', f);
      fields.push_back(header.substr(f, sp == std::string_view::npos ? std::string_view::npos : sp - f));
      if (sp == std::string_view::npos) break;
      f = sp + 1;
    }
    if (fields.size() != 3 || fields[2] != "0") continue;
    entries.push_back({std::string(fields[0]), std::string(path)});
  }
  return entries;
}

bool is_ignored_path(std::string_view path) {
  const auto& ignored = configuration::IGNORED_DIRS;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string component(path.substr(start, slash - start));
    if (!component.empty() && component != "." && ignored.contains(component)) return true;
    start = slash + 1;
  }
  return false;
}

Classification classify(std::string_view mode, std::string_view path) {
  if (mode == GITLINK_MODE) return {false, "submodule", std::nullopt};
  if (mode == SYMLINK_MODE) return {false, "symlink", std::nullopt};
  if (is_ignored_path(path)) return {false, "ignored directory", std::nullopt};
  return {true, std::nullopt, syntax::language_for_path(std::string(path))};
}

namespace {

// Absolute, symbolic links followed, "." and ".." applied; components that do
// not exist stay as written. A link is followed even when its target does not
// exist, so a dangling link to a place outside still resolves to that place.
fs::path resolve(const fs::path& p) {
  const fs::path absolute = fs::absolute(p);
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> pending(relative.begin(), relative.end());
  fs::path out = absolute.root_path();
  int links_followed = 0;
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
  return out;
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
  fs::path joined = repo_path / fs::path(std::string(rel_path));
  fs::path root = resolve(repo_path);
  fs::path parent = resolve(joined.parent_path());
  if (!is_within(parent, root)) {
    throw SourceCaptureError("tracked path escapes repository: " + common::repr(rel_path));
  }
  return joined;
}

}  // namespace trevik::orvello::detail
