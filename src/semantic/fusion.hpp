// Reciprocal rank fusion of the three ranked lists of one hybrid search: the
// vector rows, the zoekt text hits and the symbol-definition hits. A hit at
// rank r of a list adds 1/(k + r) to its entry. A text or symbol hit whose
// line lies inside a chunk of the vector list credits that chunk instead of
// standing alone, so a chunk found by meaning and by text rises above chunks
// found one way only.
//
// Ownership and threads: pure functions; nothing is kept between calls and
// calls may run at once on any threads.
// Errors: none of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quessa/quessa.hpp"
#include "search/zoekt_client.hpp"
#include "semantic/records.hpp"

namespace trevik::semantic {

// Every entry as a FusedHit, best first: by score, ties in the order the
// entries were first credited (vector rows in rank order, then entries made
// by text hits, then by symbol hits). No limit is applied.
std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<VectorRow>& vector_rows,
                                             const std::vector<search::ZoektHit>& zoekt_hits,
                                             const std::vector<quessa::SymbolHit>& symbol_hits = {},
                                             int k = RRF_K);

namespace detail {

// (file path, start line, end line) of a fusion entry.
using ChunkKey = std::tuple<std::string, std::int64_t, std::int64_t>;

// The key of the first vector row of `file_path` whose lines include `line`
// (both bounds inclusive), or none.
std::optional<ChunkKey> containing_chunk_key(const std::vector<VectorRow>& vector_rows, std::string_view file_path,
                                             std::int64_t line);

}  // namespace detail
}  // namespace trevik::semantic
