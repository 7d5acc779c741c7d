// The per-repository vector tables: SemanticStore is the only access to them.
//
// A table lives in the directory "<slug>.lance" of the vector-store
// directory. Inside, each generation of the table is two files written once
// and never changed: "gen-<id>.db" (SQLite, the rows without their vectors,
// in stored order) and "gen-<id>.f32" (the float32 vectors with their
// inverse norms, memory-mapped for search: one flat array, or only the
// coordinates that are not zero when that is smaller). The one-line file
// "CURRENT" names the live generation; a replacement writes and fsyncs the new
// generation, then renames a new CURRENT over the old one, then removes every
// other generation. A reader in any process therefore sees the old table or
// the new one, never a mix, and a table is only ever replaced whole.
//
// Ownership: a store object belongs to one unit of work (an index run, a
// search) and is used by one thread at a time; several objects, in one
// process or in several, may address the same directory. Mapped generations
// are shared by every store of the process through a small cache that keeps
// at most one generation per table.
// Threads: writers of one table are serialised by an advisory lock on
// "<slug>.lance/.lock"; readers take no lock. Searches scan on several
// threads of their own.
// Errors: a table name that breaks the slug rule raises
// configuration::InvalidValueError before anything on disk is touched;
// vectors that cannot form a table (of several lengths, not finite, sparse
// coordinates out of order) raise InvalidVectorsError before anything is
// written; a stored table that cannot be read raises VectorTableError;
// file-system failures raise common::OSError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "interfaces/embeddings.hpp"
#include "semantic/records.hpp"

namespace trevik::semantic {

// Vectors of several lengths, or values that are not finite.
TREVIK_DEFINE_ERROR(InvalidVectorsError, common::ValueError);
// A stored table that cannot be read (a broken pointer, a missing or
// truncated generation, a row without its model).
TREVIK_DEFINE_ERROR(VectorTableError, common::Error);

// Rows grouped by file_path: paths in the order of each path's first row,
// each list in stored order.
using RowsByPath = std::vector<std::pair<std::string, std::vector<VectorRow>>>;

struct StoreOptions {
  // Threads of one search; 0 chooses by the table's size (at most
  // common::MAX_WORKERS).
  std::size_t search_threads = 0;
};

class SemanticStore {
 public:
  // Touches nothing: the directory is created by the first operation.
  explicit SemanticStore(std::filesystem::path db_dir, StoreOptions options = {});

  // The identity of the stored table, read from its first row; none when the
  // table is missing or empty. A row lacking the prefix or format columns
  // reads as empty prefixes and format 0.
  std::optional<TableIdentity> table_identity(std::string_view slug);

  // Every row, grouped by path; empty when the table is missing.
  RowsByPath rows_by_path(std::string_view slug);

  // The bytes of the model's learnt state stored with the live generation
  // (embeddings::EmbeddingModel::state()); empty when the table is missing or
  // was written without one.
  std::string model_state(std::string_view slug);
  // `model` with the live generation's learnt state restored, as
  // with_stored_state below gives it: restored once per generation and model
  // (identity and prefixes) and kept with the open generation, which never
  // changes. Raises VectorTableError when the table holds no state the model
  // can read.
  embeddings::ModelPtr with_learnt_state(std::string_view slug, const embeddings::ModelPtr& model);

  // Replaces the table with exactly these rows and the model's learnt state,
  // or removes it when there are no rows. Every vector must have one length
  // and finite values.
  void overwrite(std::string_view slug, const std::vector<VectorRow>& rows,
                 std::string_view model_state = {});
  // The same with row i's vector given as vectors[i] in sparse form (the
  // rows' own vector fields are not read): the same files, bit for bit, as
  // those rows with these vectors made dense. There must be one vector per
  // row, each listing its coordinates in increasing order below its length,
  // with no +0 value.
  void overwrite(std::string_view slug, const std::vector<VectorRow>& rows,
                 const std::vector<embeddings::SparseVector>& vectors, std::string_view model_state = {});

  // At most `limit` rows nearest to `vector` by cosine similarity, nearest
  // first, each with its `distance`; equal distances keep stored order. A
  // zero vector (stored or asked) has similarity 0. Empty when the table is
  // missing. The query must have the table's vector length.
  std::vector<VectorRow> search(std::string_view slug, const Vector& vector, std::size_t limit);

  // The row (without its vector) of the chunk of `file_path` whose lines
  // include `line`, the shortest when several do (the first stored of equal
  // ones); none when there is none or the table is missing.
  std::optional<VectorRow> chunk_at(std::string_view slug, std::string_view file_path, std::int64_t line);

  // Removes the table; a missing table is no error.
  void drop(std::string_view slug);

  const std::filesystem::path& db_dir() const { return db_dir_; }

 private:
  friend class GenerationWriter;
  void connect();

  std::filesystem::path db_dir_;
  StoreOptions options_;
  bool connected_ = false;
};

// One row's columns as GenerationWriter::write_rows() takes them: views of
// text that stays in place until the rows are inserted (an empty view is
// stored as empty text, an absent optional as NULL).
struct RowColumns {
  std::string_view chunk_id;
  std::string_view content_hash;
  std::string_view file_hash;
  std::string_view file_path;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string_view symbol_name;
  std::string_view language;
  std::string_view content;
  std::string_view model_name;
  std::string_view model_revision;
  std::optional<std::string_view> query_prefix;
  std::optional<std::string_view> doc_prefix;
  std::optional<std::int64_t> content_format;
};

// The columns of a row as it stands.
RowColumns row_columns(const VectorRow& row);

// A new generation of one table, written in steps and live only once
// published: write_rows() stores the rows without their vectors, and the
// model's learnt state, and forces them to stable storage, while
// write_vectors() writes the vectors (both may run at once, on two threads,
// as the vectors are still being made when the rows go); finish() checks
// that the two agree; publish() names the generation live and removes the
// others, as overwrite() does. No reader sees the generation before
// publish(), and a writer destroyed before that removes its files. The files
// hold what overwrite() writes for the same rows, vectors and state (the
// vector file byte for byte).
// Ownership: the writer holds the table's writers' lock from construction to
// destruction. Threads: one call at a time, from any thread, except that
// write_rows() and write_vectors() may overlap.
// Errors: the constructor raises what overwrite() raises for a bad slug or an
// unwritable directory; write_vectors() raises InvalidVectorsError (as
// overwrite() does) before writing anything, and finish() raises it when
// there is not one vector per row; every step raises common::OSError and
// common::SqliteError for a failed write. After a failed step only
// destruction is left.
class GenerationWriter {
 public:
  GenerationWriter(SemanticStore& store, std::string_view slug);
  ~GenerationWriter();
  GenerationWriter(const GenerationWriter&) = delete;
  GenerationWriter& operator=(const GenerationWriter&) = delete;

  // Writes `count` rows in order, row i's columns being row(i), then the
  // model's state (model_state(), when set), and syncs the rows file.
  // `inserted` (when set) is called on this thread once no row's columns are
  // read any more; model_state() after it, and it may wait for the state (an
  // error it raises is raised here, and the rows file is not finished).
  // Called once.
  void write_rows(std::size_t count, const std::function<RowColumns(std::size_t)>& row,
                  const std::function<void()>& inserted = {},
                  const std::function<std::string()>& model_state = {});
  // Inserts the next row ahead of write_rows(), which then takes row(i)
  // only of the rows after those inserted ahead. `in_path_order`, read at
  // the first row, tells whether every row of the generation comes in path
  // order.
  void insert_row(const RowColumns& row, bool in_path_order);
  // The rows inserted ahead so far.
  std::size_t rows_inserted() const;
  // Writes row i's vector as vectors[i] (as overwrite() takes them; a
  // refusal names row i's path as file_path(i)) and syncs the file. Called
  // once.
  void write_vectors(const std::vector<embeddings::SparseVector>& vectors,
                     const std::function<std::string_view(std::size_t)>& file_path);
  // Once both are written: checks that they hold one vector per row.
  void finish();
  // Makes the finished generation the table's live one.
  void publish();

  struct Files;

 private:
  friend class SemanticStore;
  std::unique_ptr<Files> files_;
};

// `model` with the state it learnt from the table's chunks restored, or
// `model` itself for a model that learns nothing. Raises VectorTableError
// when the table holds no state the model can read.
embeddings::ModelPtr with_stored_state(SemanticStore& store, std::string_view slug,
                                       embeddings::ModelPtr model);

// The directory of a table: "<db_dir>/<slug>.lance". Refuses a slug that
// breaks the slug rule.
std::filesystem::path table_dir(const std::filesystem::path& db_dir, std::string_view slug);

}  // namespace trevik::semantic
