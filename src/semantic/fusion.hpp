// Reciprocal rank fusion of the three ranked lists of one hybrid search: the
// vector rows, the zoekt text hits and the symbol-definition hits.
//
// Each list is first grouped by chunk, so that no list can flood the answer:
// a text or symbol hit belongs to the chunk of the vector list whose lines
// include its line (the first such row in rank order), else to the stored
// chunk that the locator finds for that line, else to its file (every line of
// a file that no chunk covers is one group). A list then credits each group
// once, at the group's rank among the list's groups: a group at rank r adds
// w/(k + r) to its entry. Groups keep the order of their first hits, except
// that text groups are ordered first by the most of the query's words that
// one of their lines holds (most first): a group's standing comes from its
// best line, so a long window whose many lines each hold a word or two of a
// question does not rise with its size. A line holds a query word that it
// has as a word of its own: one of its runs of letters, digits and "_.$+-"
// (as the query is cut), lower-cased, or an identifier part of such a run;
// never a word inside a longer one ("read" in "readline" or "thread"), which
// would lend a line the words of a question it is not about; each component
// of a dotted run is a word too ("_bar" in "Foo._bar"). Where one line of the
// text leg holds two or more of the query's words, a text group none of
// whose lines holds two is not credited at all. A chunk found by meaning and
// by text rises above chunks found one way only, and twenty matching lines
// of one file count as one hit.
//
// A chunk of the vector list is credited by the text leg only where one of
// its lines holds every word of the query: the vector score of the chunk
// already counts each word the chunk holds, so a line that holds some of
// them adds nothing the vector leg has not ranked, and its credit would only
// reorder the vector leg's near-ties. Lines that hold a whole keyword or
// identifier query, or every word of a question, are evidence of another
// kind. The chunks of a question whose words no one line holds thus keep the
// vector leg's order whether or not the text leg runs.
//
// The weight w is 1 for a vector row. A text group weighs (b / n)^8, where n
// is the number of query words and b the most of them that one of its own
// lines holds: a group is never credited with a line of another group. A
// symbol hit weighs (h / n)^8, h being the number its definition's name
// holds (the whole name or one of its parts split at "_" and case changes).
// Both weigh 1 when no query words are given. A keyword or identifier query,
// whose words one line holds, is thus fused as three equal legs, while the
// words of a question, spread over many lines and names, barely move the
// vector leg's order.
//
// An entry shows the row of the chunk it stands for; a file group shows its
// first hit's line. Symbol names are shown the same way for every entry: the
// definition's own name as the chunker records it, and for a symbol hit that
// no chunk backs, the last component of its dotted path.
//
// Ownership and threads: pure functions (the locator is called on the
// calling thread, at most once per distinct hit line); nothing is kept
// between calls and calls may run at once on any threads.
// Errors: none of their own; the locator's propagate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quessa/quessa.hpp"
#include "search/zoekt_client.hpp"
#include "semantic/records.hpp"

namespace trevik::semantic {

// The stored chunk of `file_path` whose lines include `line` (the shortest
// when several do), or none.
using ChunkLocator = std::function<std::optional<VectorRow>(std::string_view file_path, std::int64_t line)>;

// Every entry as a FusedHit, best first: by score, ties in the order the
// entries were first credited (vector rows in rank order, then entries made
// by text hits, then by symbol hits). No limit is applied. Without a locator
// only the vector list's chunks group the other lists' hits. `query_words`
// (lower case) order the text groups and weigh text and symbol credits; none
// keeps zoekt's order and weighs every credit 1.
std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<VectorRow>& vector_rows,
                                             const std::vector<search::ZoektHit>& zoekt_hits,
                                             const std::vector<quessa::SymbolHit>& symbol_hits = {},
                                             int k = RRF_K, const ChunkLocator& locate = nullptr,
                                             const std::vector<std::string>& query_words = {});

namespace detail {

// (file path, start line, end line) of a fusion entry.
using ChunkKey = std::tuple<std::string, std::int64_t, std::int64_t>;

// The key of the first vector row of `file_path` whose lines include `line`
// (both bounds inclusive), or none.
std::optional<ChunkKey> containing_chunk_key(const std::vector<VectorRow>& vector_rows,
                                             std::string_view file_path, std::int64_t line);

}  // namespace detail
}  // namespace trevik::semantic
