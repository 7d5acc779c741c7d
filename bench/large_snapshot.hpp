// The published snapshot the navigation benchmarks read: 100,000 SCIP
// symbols (1,000 files of 100 classes, each defined once and referenced from
// the next file) plus 102,000 syntax declarations.
#pragma once

#include <string>

#include "query/snapshot_fixture.hpp"

namespace trevik::bench {

// "pkg/mod0500.py" for file 500.
std::string large_path(int file);
// The SCIP symbol of class `c` of file `file`.
std::string large_symbol(int file, int c);
query::fixture::SnapshotContents large_snapshot();

}  // namespace trevik::bench
