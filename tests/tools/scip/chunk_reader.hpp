// Reads back the occurrences a converter database stores for one document.
#pragma once

#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "plinwick/plinwick.hpp"

namespace trevik::scip_convert {

// Every chunk blob of the document at `path`, decoded, in chunk order.
inline std::vector<plinwick::ScipOccurrence> document_occurrences(common::Database& db,
                                                                  const std::string& path) {
  std::vector<plinwick::ScipOccurrence> out;
  auto stmt = db.prepare(
      "SELECT c.occurrences FROM chunks c JOIN documents d ON d.id = c.document_id "
      "WHERE d.relative_path = ? ORDER BY c.chunk_index");
  stmt.bind(1, path);
  while (stmt.step()) {
    for (auto& o : plinwick::decode_occurrences(stmt.column_blob(0))) out.push_back(o);
  }
  return out;
}

}  // namespace trevik::scip_convert
