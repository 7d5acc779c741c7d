// Language detection from the tracked files: the SCIP language (the
// extension with the most files) and the repository's main language (the
// syntax language with the most files).
#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "syntax/grammars.hpp"
#include "tamberlo/git_queries.hpp"
#include "tamberlo/language_detection.hpp"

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

// The counts one pass over the tracked files gives.
struct FileCounts {
  // Per EXT_PRIORITY entry.
  std::vector<std::size_t> scip_extensions = std::vector<std::size_t>(detail::EXT_PRIORITY.size(), 0);
  // Per syntax language (tsx folded into typescript), C headers apart.
  std::map<std::string, std::size_t> languages{};
  std::size_t headers = 0;
  std::size_t source_files = 0;
};

FileCounts count_files(const std::vector<orvello::IndexEntry>& index) {
  // Paths are bytes: only ASCII separators and extensions are compared.
  FileCounts counts;
  for (const orvello::IndexEntry& entry : index) {
    const std::string& path = entry.path;
    if (under_ignored_dir(path)) continue;
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    const std::string_view extension = extension_of(name);
    const auto it = std::find(detail::EXT_PRIORITY.begin(), detail::EXT_PRIORITY.end(), extension);
    if (it != detail::EXT_PRIORITY.end())
      ++counts.scip_extensions[static_cast<std::size_t>(it - detail::EXT_PRIORITY.begin())];
    if (extension.empty()) continue;
    std::optional<std::string> language = syntax::language_for_path(name);
    if (!language) continue;
    ++counts.source_files;
    // A ".h" file belongs to C and C++ alike: it decides nothing while
    // either has files of its own.
    if (extension == ".h") {
      ++counts.headers;
      continue;
    }
    ++counts.languages[*language == "tsx" ? "typescript" : *language];
  }
  return counts;
}

// The index of the winning EXT_PRIORITY entry: the first with the highest
// count; none when no file counts.
std::optional<std::size_t> scip_winner(const FileCounts& counts) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < counts.scip_extensions.size(); ++i)
    if (counts.scip_extensions[i] > counts.scip_extensions[best]) best = i;
  if (counts.scip_extensions[best] == 0) return std::nullopt;
  return best;
}

const LanguageIndexer& indexer_of_extension(std::string_view extension) {
  // EXT_PRIORITY holds exactly the table's extensions.
  return std::find_if(detail::LANGUAGE_INDEXERS.begin(), detail::LANGUAGE_INDEXERS.end(),
                      [&](const auto& item) { return item.first == extension; })
      ->second;
}

// The tracked files of SCIP language `language`, over all its extensions.
std::size_t files_of_scip_language(const FileCounts& counts, std::string_view language) {
  std::size_t files = 0;
  for (std::size_t i = 0; i < detail::EXT_PRIORITY.size(); ++i)
    if (indexer_of_extension(detail::EXT_PRIORITY[i]).language == language) files += counts.scip_extensions[i];
  return files;
}

UnsupportedLanguageError no_scip_language(const std::filesystem::path& repo_path) {
  return UnsupportedLanguageError("no supported source files (.ts/.tsx/.py/.java/.kt/.swift) tracked under " +
                                  repo_path.string());
}

}  // namespace

std::pair<std::string, std::vector<std::string>> detect_language(const std::filesystem::path& repo_path) {
  const std::optional<std::size_t> best = scip_winner(count_files(detail::git_index_entries(repo_path)));
  if (!best) throw no_scip_language(repo_path);
  const LanguageIndexer& indexer = indexer_of_extension(detail::EXT_PRIORITY[*best]);
  return {indexer.language, indexer.argv};
}

LanguageSurvey survey_languages(const std::filesystem::path& repo_path) {
  return survey_languages(detail::git_index_entries(repo_path));
}

LanguageSurvey survey_languages(const std::vector<orvello::IndexEntry>& index) {
  const FileCounts counts = count_files(index);
  LanguageSurvey survey;
  // The most files wins; a tie goes to the name first in sorted order.
  std::size_t most = 0;
  for (const auto& [language, n] : counts.languages) {
    if (n > most) {
      most = n;
      survey.main_language = language;
    }
  }
  if (most == 0 && counts.headers > 0) survey.main_language = "c";
  if (const std::optional<std::size_t> best = scip_winner(counts)) {
    const LanguageIndexer& indexer = indexer_of_extension(detail::EXT_PRIORITY[*best]);
    const std::size_t share = files_of_scip_language(counts, indexer.language);
    if (static_cast<double>(share) >= SCIP_MIN_SOURCE_SHARE * static_cast<double>(counts.source_files)) {
      survey.scip_language = indexer.language;
      survey.scip_argv = indexer.argv;
    }
  }
  return survey;
}

std::size_t scip_language_files(const std::vector<orvello::IndexEntry>& index, std::string_view language) {
  return files_of_scip_language(count_files(index), language);
}

}  // namespace trevik::tamberlo
