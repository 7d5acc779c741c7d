// SCIP symbol strings, as indexes and converter databases hand them over.
#include "fuzz_support.hpp"
#include "plinwick/plinwick.hpp"
#include "symbols/symbols.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view symbol = trevik::fuzz::text(data, size);
  if (auto parsed = trevik::symbols::parse_symbol(symbol)) {
    // The joined path only concatenates what was parsed.
    if (parsed->dotted_path().size() < parsed->name.size()) __builtin_trap();
  }
  (void)trevik::plinwick::parse_symbol_package(symbol);
  return 0;
}
