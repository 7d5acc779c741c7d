/*
 * Builds vector-table rows for tests whose text fields come from a tag, a path and a start line,
 * so rows can be told apart. tagged_rows varies the path and the vector and leaves the rest to
 * make_row.
 */
#include "store_fixture.hpp"

namespace trevik::semantic::testing {

VectorRow make_row(const std::string& tag, const std::string& path, int start, int end, Vector vector) {
  VectorRow row;
  row.chunk_id = tag + "-" + path + "-" + std::to_string(start);
  row.content_hash = "hash-" + row.chunk_id;
  row.file_hash = "file-" + path;
  row.file_path = path;
  row.start_line = start;
  row.end_line = end;
  row.symbol_name = tag == "" ? "" : "sym_" + tag;
  row.language = "python";
  row.content = tag + " content of " + path;
  row.vector = std::move(vector);
  row.model_name = "trevik-hash";
  row.model_revision = "1";
  row.query_prefix = "";
  row.doc_prefix = "";
  row.content_format = 2;
  return row;
}

std::vector<VectorRow> tagged_rows(const std::string& tag, int count, std::size_t dims) {
  std::vector<VectorRow> rows;
  for (int i = 0; i < count; ++i) {
    Vector v(dims, 0.0f);
    v[0] = 1.0f;
    // Needs dims of at least 2. With 8, row 0 sets v[1] to 0.01 and row 7 wraps to v[1] with 0.08.
    v[1 + static_cast<std::size_t>(i) % (dims - 1)] = 0.01f * static_cast<float>(i + 1);
    rows.push_back(make_row(tag, "f" + std::to_string(i) + ".py", 1, 10, std::move(v)));
  }
  return rows;
}

}  // namespace trevik::semantic::testing
