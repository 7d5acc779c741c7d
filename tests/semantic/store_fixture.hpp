// Rows for vector-table tests: small, recognisable, with chosen vectors.
#pragma once

#include <string>
#include <vector>

#include "semantic/records.hpp"

namespace trevik::semantic::testing {

// A row of file `path`, lines start..end, with the given vector and the
// identity trevik-hash@1, empty prefixes, format 2; content and chunk id
// derive from `tag`.
VectorRow make_row(const std::string& tag, const std::string& path, int start, int end, Vector vector);

// `count` rows of one tag whose vectors point in slightly different
// directions, so every search ranks them in a fixed order.
std::vector<VectorRow> tagged_rows(const std::string& tag, int count, std::size_t dims = 8);

}  // namespace trevik::semantic::testing
