// The zoekt web server's query language.
#include "fuzz_support.hpp"
#include "zoekt/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)trevik::zoekt::parse_query(trevik::fuzz::text(data, size));
  } catch (const trevik::zoekt::QueryError&) {
  }
  return 0;
}
