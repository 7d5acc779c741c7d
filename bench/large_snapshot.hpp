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

// A snapshot without SCIP data, as `trevik index --no-scip` publishes it:
// 2,000 files of 80 declarations each (160,000): a namespace per file with a
// dotted name, 19 classes whose names repeat in every file, and 60 methods
// with names of their own.
query::fixture::SnapshotContents syntax_only_snapshot();
// The name of method `m` of file `file` in that snapshot ("m0123_45").
std::string syntax_only_method(int file, int m);

}  // namespace trevik::bench
