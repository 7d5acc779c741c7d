// Which languages a repository holds: the SCIP language and its indexer's
// command, chosen from the tracked files by extension, and the main language
// by source files.
//
// Ownership: plain values in and out; nothing is kept after a call.
// Threads: no state, so any thread may call either function.
// Errors: UnsupportedLanguageError as detect_language states, and the git
// queries' errors (git_queries.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvello/capture.hpp"
#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {

// The SCIP language of a repository and its indexer's argument vector (a
// copy), chosen from the tracked files by extension: every file under a
// directory named in IGNORED_DIRS is left out, the extension with the most
// files wins and ties go to the one earlier in EXT_PRIORITY. Names are
// handled as bytes, so a name that is not UTF-8 counts like any other.
// Raises UnsupportedLanguageError "no supported source files
// (.ts/.tsx/.py/.java/.kt/.swift) tracked under <repo_path>" when no file
// counts, and the git queries' errors.
std::pair<std::string, std::vector<std::string>> detect_language(const std::filesystem::path& repo_path);

// A SCIP indexer starts only when its language holds at least this share of
// the repository's source files (files whose extension names a language the
// syntax layer knows, ignored directories left out), so that a few Python
// scripts in a C repository do not run the Python indexer.
inline constexpr double SCIP_MIN_SOURCE_SHARE = 0.10;

// What one pass over the tracked files tells about a repository's languages.
struct LanguageSurvey {
  // The syntax language with the most tracked source files ("tsx" counted as
  // "typescript"; ".h" files decide only when nothing else counts, then as
  // "c"); ties go to the name first in sorted order; "unknown" when no file
  // counts.
  std::string main_language = "unknown";
  // detect_language's choice, kept only when that SCIP language's files
  // reach SCIP_MIN_SOURCE_SHARE of the source files; else none.
  std::optional<std::string> scip_language{};
  std::vector<std::string> scip_argv{};
  bool operator==(const LanguageSurvey&) const = default;
};

// The survey of the tracked files at `repo_path`. Raises the git queries'
// errors.
LanguageSurvey survey_languages(const std::filesystem::path& repo_path);
// The survey of the index entries `index` (git_index_entries), each stage of
// a conflicted path counted.
LanguageSurvey survey_languages(const std::vector<orvello::IndexEntry>& index);

// The number of files among the index entries `index` whose extension
// belongs to SCIP language `language` (".ts"/".tsx" for "typescript", ...),
// under ignored directories left out.
std::size_t scip_language_files(const std::vector<orvello::IndexEntry>& index, std::string_view language);

}  // namespace trevik::tamberlo
