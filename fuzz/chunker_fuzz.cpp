// The semantic chunker on a file's bytes: the first byte chooses one of the
// languages (those cut at definitions and one cut into windows), the rest is
// the file. Every chunk must lie inside the file and carry the digest of its
// own text.
#include <cstdlib>
#include <string>

#include "chunker/chunk.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "fuzz_support.hpp"
#include "syntax/errors.hpp"
#include "syntax/parser_pool.hpp"

using namespace trevik;

namespace {

constexpr const char* LANGUAGES[] = {"python", "typescript", "tsx", "java", "kotlin", "swift", "go"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static syntax::ParserPool pool;
  if (size == 0) return 0;
  const char* language = LANGUAGES[data[0] % std::size(LANGUAGES)];
  const std::string_view source = fuzz::text(data + 1, size - 1);
  std::vector<chunker::Chunk> chunks;
  try {
    chunks = chunker::chunk_file("fuzz/input", source, "hash", language, {.pool = &pool});
  } catch (const syntax::ParseBudgetError&) {
    return 0;  // a runaway parse is given up, as in an index run
  }
  std::int64_t lines = 1;
  for (const char c : source) lines += c == '\n';
  for (const auto& chunk : chunks) {
    if (chunk.start_line < 1 || chunk.end_line < chunk.start_line || chunk.end_line > lines) std::abort();
    if (chunk.content_hash != common::sha256_hex(chunk.content)) std::abort();
  }
  return 0;
}
