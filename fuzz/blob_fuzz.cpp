// The converter's compressed blob columns: chunk occurrences and symbol
// relationships, as read from a converter database. An input whose first
// byte is even is the blob itself (zstd framing included); an odd one is
// the message the blob carries, compressed here first, so that mutations
// reach the decoding of occurrences and relationships.
#include <zstd.h>

#include "fuzz_support.hpp"
#include "plinwick/plinwick.hpp"

using namespace trevik::plinwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = trevik::fuzz::text(data + 1, size - 1);
  std::string blob(rest);
  if (data[0] & 1) {
    blob.resize(ZSTD_compressBound(rest.size()));
    std::size_t n = ZSTD_compress(blob.data(), blob.size(), rest.data(), rest.size(), 1);
    if (ZSTD_isError(n)) __builtin_trap();
    blob.resize(n);
  }
  try {
    for (const auto& occurrence : decode_occurrences(blob)) {
      try {
        (void)scip_range_to_positions(occurrence.range);
      } catch (const OccurrenceDecodeError&) {
      }
      (void)parse_symbol_package(occurrence.symbol);
    }
  } catch (const OccurrenceDecodeError&) {
  }
  try {
    (void)decode_relationships(blob);
  } catch (const OccurrenceDecodeError&) {
  }
  return 0;
}
