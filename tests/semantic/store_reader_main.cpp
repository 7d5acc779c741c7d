// Test helper: searches one vector table in a loop until a stop file exists,
// and prints one line per answer: "<tag> <rows>" when every row of the answer
// has one tag (the first letter of its chunk id), "MIXED ..." when not, and
// "ERROR <message>" when a search fails.
//   usage: semantic_store_reader DB_DIR SLUG STOP_FILE
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <string>

#include "semantic/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path stop = argv[3];
  trevik::semantic::Vector query(8, 0.0f);
  query[0] = 1.0f;
  while (!std::filesystem::exists(stop)) {
    trevik::semantic::SemanticStore store(argv[1]);
    try {
      const auto rows = store.search(argv[2], query, 1000);
      std::set<char> tags;
      for (const auto& row : rows) tags.insert(row.chunk_id.empty() ? '?' : row.chunk_id[0]);
      if (tags.size() == 1) {
        std::printf("%c %zu\n", *tags.begin(), rows.size());
      } else {
        std::printf("MIXED %zu tags in %zu rows\n", tags.size(), rows.size());
      }
    } catch (const std::exception& error) {
      std::printf("ERROR %s\n", error.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
