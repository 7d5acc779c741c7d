// SCIP language detection from the tracked files.
#include <algorithm>

#include "common/text.hpp"
#include "tamberlo/stages.hpp"

namespace trevik::tamberlo {
namespace {

// The extension of a file name: from its last "." to the end, when that dot
// is neither the first nor the last byte; else empty.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Whether a "/"-separated path has a component named in IGNORED_DIRS.
bool under_ignored_dir(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    if (detail::IGNORED_DIRS.count(path.substr(start, end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::pair<std::string, std::vector<std::string>> detect_language(const std::filesystem::path& repo_path) {
  // Paths are bytes: only ASCII separators and extensions are compared.
  std::vector<std::size_t> counts(detail::EXT_PRIORITY.size(), 0);
  for (const std::string& path : detail::git_tracked_files(repo_path)) {
    if (under_ignored_dir(path)) continue;
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    const std::string_view extension = extension_of(name);
    const auto it = std::find(detail::EXT_PRIORITY.begin(), detail::EXT_PRIORITY.end(), extension);
    if (it != detail::EXT_PRIORITY.end()) ++counts[static_cast<std::size_t>(it - detail::EXT_PRIORITY.begin())];
  }
  // The first extension with the highest count wins (EXT_PRIORITY order).
  std::size_t best = 0;
  for (std::size_t i = 1; i < counts.size(); ++i)
    if (counts[i] > counts[best]) best = i;
  if (counts[best] == 0) {
    throw UnsupportedLanguageError("no supported source files (.ts/.tsx/.py/.java/.kt/.swift) tracked under " +
                                   repo_path.string());
  }
  // EXT_PRIORITY holds exactly the table's extensions.
  const auto entry = std::find_if(detail::LANGUAGE_INDEXERS.begin(), detail::LANGUAGE_INDEXERS.end(),
                                  [&](const auto& item) { return item.first == detail::EXT_PRIORITY[best]; });
  return {entry->second.language, entry->second.argv};
}

}  // namespace trevik::tamberlo
