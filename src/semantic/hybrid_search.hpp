// Hybrid search: one query against one repository's vector table (its
// nearest rows, re-ordered by the model's exact score when it has one, rows
// of test code ranked lower unless the query asks about tests), fused
// by reciprocal rank fusion with a zoekt text search (when a running server is
// named) and a symbol-definition search over the published snapshot (when a
// connection to it is given). The query is always embedded with the identity
// of the model that wrote the table; a configured model that differs becomes
// a warning in the answer.
//
// Ownership: the snapshot connection stays the caller's and is only read;
// each call opens its own store and keeps nothing afterwards.
// Threads: no shared state of its own; any thread (the connection only on the
// calling thread, for the call's duration).
// Errors: NoSemanticIndexError when the repository has no table or an empty
// one (before any model is chosen); configuration::InvalidValueError for a
// slug that breaks the slug rule; the store's and the model's errors
// (VectorTableError, embeddings::EmbeddingModelUnavailableError when the
// table's model is not in this build). A zoekt server that cannot be reached
// or rejects the query, and every failure of the symbol search, only drop
// their leg; other failures of the text search (a 2xx answer that is not
// JSON) propagate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.hpp"
#include "common/sqlite.hpp"
#include "interfaces/embeddings.hpp"

namespace trevik::semantic {

// Nearest rows that the vector leg re-orders: by the model's exact score when
// the model gives one (embeddings::EmbeddingModel::score_texts), keeping the
// VECTOR_TOP_K best of them that share a term with the query; else by cosine
// similarity, keeping the VECTOR_TOP_K best. Either way after the demotions of
// test code and of header declarations below, and without a row whose lines nest with those of a better
// row of its file (a decorated definition and the definition it wraps) or
// that is another window of the long definition a better row is a window of
// (rows of one symbol name whose lines touch or overlap).
inline constexpr std::size_t RESCORED_POOL = 200;
// The factor that a test path's row takes on its score in the vector leg
// (common::is_test_path), unless the query asks about tests: test code names
// the code it tests as often as that code names itself, and would otherwise
// stand above it. A row of test code still appears, only lower.
inline constexpr double TEST_PATH_FACTOR = 0.5;
// The factor that a row of a C or C++ header takes on its score in the
// vector leg when its code only declares (detail::only_declares): a
// prototype and the comment above it repeat the words of the definition in
// a source file, which holds the code the question is about, and a header
// of many such prototypes would otherwise stand above it. Such a row still
// appears, only lower.
inline constexpr double HEADER_DECLARATIONS_FACTOR = 0.5;

struct SemanticSearchOptions {
  std::optional<std::filesystem::path> root;  // data root; none: the default
  std::optional<std::string> zoekt_base_url;  // none: no text leg
  embeddings::ModelPtr model;                 // null: the configured default
  common::Database* scip_conn = nullptr;      // none: no symbol leg
};

// The answer: {"query", "results": [{"repo", "filePath", "startLine",
// "endLine", "symbolName", "content", "score", "sources"}...], "total"} and
// "warning" when there is one. At most `limit` results (a negative limit
// counts as 0).
common::JsonObject semantic_search(const std::string& slug, const std::string& query, int limit = 10,
                                   const SemanticSearchOptions& options = {});

namespace detail {

// Whether the query already uses zoekt's query syntax: a field name such as
// sym or file followed by ":" at the start or after white space (lower case
// only), or a double quote or parenthesis anywhere.
bool uses_zoekt_syntax(std::string_view query);

// The text sent to zoekt for a query (without the repository scope): two or
// more tokens of a plain multi-word query become "(a or b ...)", each token
// with its punctuation escaped so that zoekt reads it literally ("c\+\+",
// "\-\-port"); anything else is sent as it is.
std::string zoekt_lexical_query(const std::string& query);

// Whether one of the query's words (its identifiers split into their parts)
// asks about tests: test, tests, testing, spec, fixture, mock and the like.
bool asks_about_tests(std::string_view query);

// Whether a row of `file_path` (a ".h" file) with this chunk content (after
// its "# file: " header lines) only declares: its code holds no "{" outside
// comments, so no function body, struct, union or enum, only prototypes,
// extern variables, typedefs of other types and macros.
bool only_declares(std::string_view file_path, std::string_view content);

}  // namespace detail
}  // namespace trevik::semantic
