// Declaration extraction from source files: the first byte chooses one of
// the languages, the rest is the file's bytes.
#include "fuzz_support.hpp"
#include "syntax/extract.hpp"
#include "syntax/grammars.hpp"

using namespace trevik::syntax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ParserPool pool;
  if (size == 0) return 0;
  std::string_view language = FACTORIES[data[0] % FACTORIES.size()].language;
  std::string_view source = trevik::fuzz::text(data + 1, size - 1);
  (void)extract_file("fuzz/input", source, language, pool);
  return 0;
}
