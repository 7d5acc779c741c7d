// The scip converter's input: an index file as an indexer wrote it, read and
// converted into the converter tables of an in-memory database.
#include <fstream>

#include "fuzz_support.hpp"
#include "plinwick/scip.pb.h"
#include "scip/scip_convert.hpp"

using namespace trevik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz::scratch_dir() / "index.scip";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ::scip::Index index;
  try {
    index = scip_convert::read_index_file(path);
  } catch (const scip_convert::ConvertError&) {
    return 0;
  }
  common::Database db = common::Database::open(":memory:");
  (void)scip_convert::convert_index(index, db, {.chunk_size = 3});
  return 0;
}
