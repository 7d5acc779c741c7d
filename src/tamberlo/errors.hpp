// The indexing pipeline's error types and the fixed tables its stages share:
// which file extensions select which SCIP language and indexer, the oldest
// accepted SCIP tools, the signature and remedy of the Java indexer's
// old-bash failure, and the git mode of a submodule entry.
//
// Every table is built once, before main, and never changes afterwards, so
// any thread may read it. A caller that needs a longer argument vector copies
// the table's vector first.
//
// Errors: IndexingError (a pipeline step failed, or the pipeline refused the
// run), its kind MissingBinaryError (a step's program is not on PATH),
// NotAGitRepositoryError and UnsupportedLanguageError. A handler of
// IndexingError also receives MissingBinaryError; one that treats the two
// apart catches MissingBinaryError first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace trevik::tamberlo {

TREVIK_DEFINE_ERROR(IndexingError, common::Error);
TREVIK_DEFINE_ERROR(MissingBinaryError, IndexingError);
TREVIK_DEFINE_ERROR(NotAGitRepositoryError, common::Error);
TREVIK_DEFINE_ERROR(UnsupportedLanguageError, common::Error);

// A SCIP language and the argument vector of its indexer.
struct LanguageIndexer {
  std::string language{};
  std::vector<std::string> argv{};
  bool operator==(const LanguageIndexer&) const = default;
};

// A tool version (major, minor, patch); compares component by component.
using ToolVersion = std::array<std::uint64_t, 3>;

inline const ToolVersion MIN_SCIP_VERSION = {0, 9, 0};
inline const ToolVersion MIN_SCIP_SWIFT_VERSION = {0, 3, 0};

namespace detail {

// File extension (with its dot, case-sensitive) to SCIP language and indexer,
// in table order.
extern const std::vector<std::pair<std::string, LanguageIndexer>> LANGUAGE_INDEXERS;
// The extensions of LANGUAGE_INDEXERS in tie-break order (earlier wins).
extern const std::vector<std::string> EXT_PRIORITY;
// SCIP language to indexer argument vector; its keys (iterated in sorted
// order) are the supported SCIP languages.
extern const std::map<std::string, std::vector<std::string>, std::less<>> INDEXER_BY_LANGUAGE;
// Directory names whose files language detection leaves out.
extern const std::set<std::string, std::less<>>& IGNORED_DIRS;

// The two texts that together mark the Java indexer's compiler wrapper dying
// under a bash older than 4.4.
inline const std::array<std::string, 2> BASH_SHIM_TOKENS = {"LAUNCHER_ARGS[@]", "unbound variable"};
inline const std::string BASH_SHIM_REMEDY =
    "scip-java's generated javac wrapper requires bash >= 4.4, but this machine's default bash is "
    "older (macOS ships 3.2). Install a newer bash (`brew install bash`), re-run setup.sh to create "
    "the shim, then reindex.";

// What zoekt-git-index prints about the number of files it indexes.
inline const std::string INDEXED_FILE_COUNT_PATTERN = R"(attempting to index (\d+) total files)";

}  // namespace detail
}  // namespace trevik::tamberlo
