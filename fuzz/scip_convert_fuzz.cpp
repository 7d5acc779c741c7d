// The scip converter's input: an index file as an indexer wrote it, read and
// converted into the converter tables of an in-memory database.
#include "scip_input.hpp"

using namespace trevik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<::scip::Index> index = fuzz::scip_index(data, size);
  if (!index) return 0;
  common::Database db = common::Database::open(":memory:");
  (void)scip_convert::convert_index(*index, db, {.chunk_size = 3});
  return 0;
}
