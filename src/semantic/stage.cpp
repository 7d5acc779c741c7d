#include "semantic/stage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "chunker/admission.hpp"
#include "chunker/source_walk.hpp"
#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/parallel.hpp"
#include "common/text.hpp"
#include "common/warn.hpp"
#include "interfaces/configuration.hpp"
#include "orvello/capture.hpp"
#include "semantic/store.hpp"
#include "syntax/parser_pool.hpp"

namespace fs = std::filesystem;

namespace trevik::semantic {
namespace {

// Whether `path` (canonical) lies below `root` (canonical).
bool is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

// Reads the file at `path`, up to `limit` bytes, into `bytes`.
void read_bytes_into(const fs::path& path, std::size_t limit, std::string& bytes) {
  const int err = common::read_file(path, bytes, {.regular_only = true, .limit = limit});
  if (err != 0) throw common::os_error(err, path);
}

std::string read_bytes(const fs::path& path, std::size_t limit) {
  std::string bytes;
  read_bytes_into(path, limit, bytes);
  return bytes;
}

// The stored table as far as this run may reuse it: its rows and the model
// with the table's learnt state, when the table was written under the run's
// identity; nothing (and the configured model) otherwise. A table that
// cannot be read is treated as absent, so the run rebuilds it instead of
// failing on it every time.
struct ReusableTable {
  RowsByPath rows;
  embeddings::ModelPtr model;
  bool model_learnt = false;
};

ReusableTable reusable_table(SemanticStore& store, const std::string& slug, const TableIdentity& identity,
                             const embeddings::ModelPtr& configured) {
  ReusableTable table{.rows = {}, .model = configured};
  try {
    if (store.table_identity(slug) == identity) {
      if (configured->learns_from_chunks()) {
        table.model = with_stored_state(store, slug, configured);
        table.model_learnt = true;
      }
      table.rows = store.rows_by_path(slug);
    }
  } catch (const VectorTableError& error) {
    common::warn(std::string(error.what()) + "; rebuilding it");
    return ReusableTable{.rows = {}, .model = configured};
  }
  return table;
}

// The stored vector of every content hash, for the finish half to reuse.
std::unordered_map<std::string, SparseVector> vectors_by_content_hash(const RowsByPath& rows) {
  std::unordered_map<std::string, SparseVector> out;
  for (const auto& [path, list] : rows) {
    for (const VectorRow& row : list) {
      if (!out.contains(row.content_hash)) out.emplace(row.content_hash, embeddings::to_sparse(row.vector));
    }
  }
  return out;
}

// Where a listed file's bytes are read: the capture's scratch copy (with the
// hash the capture took, when it took one), else the working-tree file, and
// then only one that resolves inside the repository.
struct FileSource {
  fs::path path;
  std::optional<std::string> known_hash;
  std::optional<std::string> captured_language;  // the capture's, when it recorded the file
};

class FileSources {
 public:
  FileSources(const fs::path& repo_path, const orvello::SourceManifest* manifest) {
    if (manifest != nullptr) {
      for (const orvello::CapturedFile& file : manifest->files) captured_.emplace(file.file_path, &file);
    }
    std::error_code ec;
    root_ = fs::canonical(repo_path, ec);
    if (ec) throw common::os_error(ec.value(), repo_path);
  }

  // None for a working-tree file that resolves outside the repository.
  std::optional<FileSource> find(const chunker::SourceFile& file) const {
    FileSource source;
    const auto captured = captured_.find(file.rel_path);
    if (captured != captured_.end()) source.captured_language = captured->second->language;
    if (captured != captured_.end() && captured->second->source_path) {
      source.path = *captured->second->source_path;
      if (captured->second->file_hash && !captured->second->file_hash->empty()) {
        source.known_hash = captured->second->file_hash;
      }
      return source;
    }
    std::error_code ec;
    source.path = fs::canonical(file.file_path, ec);
    if (ec) throw common::os_error(ec.value(), file.file_path);
    if (!is_inside(source.path, root_)) return std::nullopt;
    return source;
  }

 private:
  fs::path root_;
  std::unordered_map<std::string, const orvello::CapturedFile*> captured_;
};

// An admitted file's hash and decoded text (in the caller's buffer).
struct AdmittedFile {
  std::string file_hash;
  std::string_view text;
};

// The file at `source` when the chunker admits it; none for a file that is
// not a regular file, or one skipped (its reason added to `skipped`). The
// size limit holds for files under an include prefix too: none is read whole
// into memory past it. The file is read into `bytes`, which a thread keeps
// from file to file: reading each into memory of its own took fresh pages
// for every file of the repository.
std::optional<AdmittedFile> admit(const std::string& rel_path, const FileSource& source,
                                  const std::vector<std::string>& include_prefixes,
                                  std::vector<SkippedFile>& skipped, std::string& bytes) {
  struct stat st {};
  if (::stat(source.path.c_str(), &st) != 0) throw common::os_error(errno, source.path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (auto reason = chunker::oversized_file_reason(st.st_size)) {
    skipped.push_back({rel_path, *reason});
    return std::nullopt;
  }
  read_bytes_into(source.path, static_cast<std::size_t>(chunker::MAX_FILE_BYTES) + 1, bytes);
  // The file grew past the limit after its size was taken.
  if (auto reason = chunker::oversized_file_reason(static_cast<std::int64_t>(bytes.size()))) {
    skipped.push_back({rel_path, *reason});
    return std::nullopt;
  }
  AdmittedFile file;
  file.file_hash = source.known_hash ? *source.known_hash : chunker::hash_file(bytes);
  // Valid UTF-8 is its own decoding.
  if (!common::is_valid_utf8(bytes)) bytes = common::decode_utf8_replace(bytes);
  file.text = bytes;
  if (auto reason = chunker::skip_reason(rel_path, file.text, include_prefixes)) {
    skipped.push_back({rel_path, *reason});
    return std::nullopt;
  }
  return file;
}

// What the walk decided for every listed file.
struct FileSelection {
  std::int64_t admitted = 0;
  std::vector<SkippedFile> skipped;
  std::vector<VectorRow> carried;     // stored rows of unchanged files
  std::vector<SemanticInput> inputs;  // files to chunk and embed
};

// Inputs whose chunks the row stream wants ahead of the one it waits for:
// it holds the chunks (their contents among them) of every file it has not
// written yet.
constexpr std::size_t DUE_AHEAD = 256;

// Chunks measured per thread, at least.
constexpr std::size_t CHUNKS_PER_THREAD = 1024;

// Listed files read per thread of the walk, at least.
constexpr std::size_t FILES_PER_THREAD = 64;

// What the walk decided for one listed file.
struct FileDecision {
  std::vector<SkippedFile> skipped;  // at most one
  bool admitted = false;
  const std::vector<VectorRow>* carried = nullptr;  // its stored rows, unchanged
  std::optional<SemanticInput> input;
};

// Walks the repository's source files, reading them on several threads: each
// is admitted or skipped, and an admitted file is either unchanged since the
// stored table (its rows are carried) or an input of this run. The error of
// the first file in walk order that fails is raised.
FileSelection select_files(const fs::path& repo_path, const std::vector<std::string>& include_prefixes,
                           const std::vector<chunker::SourceFile>* listed_ahead, const FileSources& sources,
                           const RowsByPath& stored) {
  std::unordered_map<std::string, const std::vector<VectorRow>*> stored_by_path;
  for (const auto& [path, rows] : stored) stored_by_path.emplace(path, &rows);

  std::vector<chunker::SourceFile> listed_here;
  if (listed_ahead == nullptr) listed_here = chunker::iter_source_files(repo_path, include_prefixes);
  const std::vector<chunker::SourceFile>& listed = listed_ahead ? *listed_ahead : listed_here;
  syntax::SourceLanguages beside;
  for (const chunker::SourceFile& file : listed) beside.add(file.rel_path);
  std::vector<FileDecision> decisions(listed.size());
  common::run_slices(
      listed.size(), common::worker_count(listed.size(), FILES_PER_THREAD),
      [&](std::size_t begin, std::size_t end, std::size_t) {
        std::string bytes;
        for (std::size_t i = begin; i < end; ++i) {
          const chunker::SourceFile& file = listed[i];
          FileDecision& decision = decisions[i];
          const std::optional<FileSource> source = sources.find(file);
          if (!source) continue;
          const std::optional<AdmittedFile> admitted =
              admit(file.rel_path, *source, include_prefixes, decision.skipped, bytes);
          if (!admitted) continue;
          decision.admitted = true;
          const auto rows = stored_by_path.find(file.rel_path);
          if (rows != stored_by_path.end() && !rows->second->empty() &&
              rows->second->front().file_hash == admitted->file_hash) {
            decision.carried = rows->second;
            continue;
          }
          const std::optional<std::string> language =
              chunker::chunk_language(file.rel_path, admitted->text, beside, source->captured_language);
          if (!language) continue;  // the walk lists only files of known languages
          decision.input = SemanticInput{file.rel_path, source->path.native(), admitted->file_hash, *language};
        }
      });

  FileSelection selection;
  for (FileDecision& decision : decisions) {
    std::move(decision.skipped.begin(), decision.skipped.end(), std::back_inserter(selection.skipped));
    selection.admitted += decision.admitted ? 1 : 0;
    if (decision.carried)
      selection.carried.insert(selection.carried.end(), decision.carried->begin(), decision.carried->end());
    if (decision.input) selection.inputs.push_back(std::move(*decision.input));
  }
  return selection;
}

}  // namespace

std::vector<std::string> ChunkList::file_hashes() const {
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const chunker::Chunk& chunk : chunks) out.push_back(chunk.file_hash);
  return out;
}

std::unique_ptr<SemanticWork> prepare_semantic(const fs::path& repo_path, const std::string& slug,
                                               const PrepareSemanticOptions& options) {
  const embeddings::ModelPtr configured = options.model ? options.model : embeddings::default_model();
  auto store = std::make_shared<SemanticStore>(configuration::lancedb_dir(options.root));
  const auto [query_prefix, doc_prefix] = configured->prefixes();
  const auto [model_name, model_revision] = configured->identity();
  const TableIdentity identity{model_name, model_revision, query_prefix, doc_prefix, chunker::CONTENT_FORMAT};

  ReusableTable stored = reusable_table(*store, slug, identity, configured);
  const FileSources sources(repo_path, options.manifest);
  FileSelection selection =
      select_files(repo_path, options.include_prefixes, options.listed, sources, stored.rows);

  auto work = std::make_unique<SemanticWork>(std::move(selection.inputs));
  work->slug = slug;
  work->model = std::move(stored.model);
  work->model_learnt = stored.model_learnt;
  work->store = std::move(store);
  work->identity = identity;
  work->admitted = selection.admitted;
  work->skipped = std::move(selection.skipped);
  work->carried = std::move(selection.carried);
  work->vector_by_hash = vectors_by_content_hash(stored.rows);
  // The finish half takes carried rows' vectors from vector_by_hash.
  for (VectorRow& row : work->carried) Vector().swap(row.vector);
  return work;
}

std::set<std::string> semantic_parse_paths(const SemanticWork& work) {
  std::set<std::string> out;
  for (const SemanticInput& input : work.inputs()) {
    if (chunker::has_definition_rules(input.language)) out.insert(input.file_path);
  }
  return out;
}

namespace detail {

std::optional<TokenStats> token_stats(const std::vector<std::string>& contents, std::size_t first,
                                      const std::vector<std::int64_t>* measured) {
  if (first >= contents.size()) return std::nullopt;
  const std::size_t n = contents.size() - first;
  std::vector<std::int64_t> counts(n);
  common::run_slices(
      n, common::worker_count(n, CHUNKS_PER_THREAD), [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
          const std::int64_t known = measured != nullptr ? (*measured)[first + i] : -1;
          counts[i] = known >= 0 ? known
                                 : static_cast<std::int64_t>(common::count_code_points(contents[first + i])) / 4;
        }
      });
  std::sort(counts.begin(), counts.end());
  const auto p90 = std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.9), n - 1);
  return TokenStats{counts[n / 2], counts[p90], counts.back()};
}

}  // namespace detail

namespace {

// The model whose reading of each chunk the chunking thread takes: the
// default one, the model of a run through the seam.
const embeddings::ModelPtr& chunk_reader() {
  static const embeddings::ModelPtr reader = embeddings::default_model();
  return reader;
}

// Whether `model` reads chunks as chunk_reader() does: its readings and
// measures stand for the contents.
bool reads_as_chunk_reader(const embeddings::EmbeddingModel& model) {
  const embeddings::EmbeddingModel& reader = *chunk_reader();
  return reader.learns_from_chunks() && model.learns_from_chunks() && model.identity() == reader.identity() &&
         model.prefixes() == reader.prefixes();
}

// Measures `content`, which is lent to the model's list of texts (moved
// there and back, never copied) while the model counts it.
ContentMeasure measure_content(const embeddings::EmbeddingModel& model, std::string& content) {
  ContentMeasure measure{.tokens = static_cast<std::int64_t>(common::count_code_points(content)) / 4};
  thread_local std::vector<std::string> lent(1);
  struct Loan {
    std::string& content;
    std::string& lent;
    Loan(std::string& content, std::string& lent) : content(content), lent(lent) { lent.swap(content); }
    ~Loan() { lent.swap(content); }
  } loan(content, lent.front());
  try {
    measure.oversized = model.count_oversized(lent) > 0 ? 1 : 0;
  } catch (const std::exception&) {
    measure.oversized = -1;
  }
  return measure;
}

// The contents of some rows, lent to the model as a list of texts and given
// back (moved, never copied) when the loan ends.
class LentTexts {
 public:
  LentTexts(std::vector<std::string>& contents, const std::vector<std::size_t>& lent)
      : contents_(contents), lent_(lent) {
    texts_.reserve(lent_.size());
    for (std::size_t i : lent_) texts_.push_back(std::move(contents_[i]));
  }
  ~LentTexts() {
    for (std::size_t k = 0; k < lent_.size(); ++k) contents_[lent_[k]] = std::move(texts_[k]);
  }
  LentTexts(const LentTexts&) = delete;
  LentTexts& operator=(const LentTexts&) = delete;

  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string>& contents_;
  const std::vector<std::size_t>& lent_;
  std::vector<std::string> texts_;
};

// Opens once: when the writer no longer reads the rows' columns, or when it
// gave up before that.
class Latch {
 public:
  ~Latch() { open(); }
  void open() {
    if (opened_) return;
    opened_ = true;
    promise_.set_value();
  }
  std::future<void> opening() { return promise_.get_future(); }

 private:
  std::promise<void> promise_;
  bool opened_ = false;
};

// The columns of a new row from a chunk, under the table's identity.
RowColumns chunk_columns(const chunker::Chunk& chunk, std::string_view chunk_id, const TableIdentity& identity) {
  return RowColumns{.chunk_id = chunk_id,
                    .content_hash = chunk.content_hash,
                    .file_hash = chunk.file_hash,
                    .file_path = chunk.file_path,
                    .start_line = chunk.start_line,
                    .end_line = chunk.end_line,
                    .symbol_name = chunk.symbol_name ? std::string_view(*chunk.symbol_name) : std::string_view(),
                    .language = chunk.language,
                    .content = chunk.content,
                    .model_name = identity.model_name,
                    .model_revision = identity.model_revision,
                    .query_prefix = identity.query_prefix,
                    .doc_prefix = identity.doc_prefix,
                    .content_format = identity.content_format};
}

}  // namespace

// The rows of a new table written while its chunks are still collected: the
// rows come in the inputs' order, so each input's chunks are written once
// they and those of every input before it are in, on a thread of the
// stream's own; what is left when the stream stops is written by
// encode_semantic. Only a table with no carried rows is streamed (its rows
// are the inputs' chunks alone), and the stream stops at the first input
// whose chunks do not all carry its file hash, which encode_semantic chunks
// again.
class RowStream : public interfaces::ChunkSink {
 public:
  // What the stream wrote: the generation with its first rows (null when
  // none), the inputs whose rows are all in, and the error that stopped it.
  struct Written {
    std::unique_ptr<GenerationWriter> writer;
    std::size_t inputs = 0;
    std::exception_ptr error;
  };

  explicit RowStream(const SemanticWork& work)
      : store_(work.store),
        slug_(work.slug),
        identity_(work.identity),
        release_(work.model && reads_as_chunk_reader(*work.model)) {
    inputs_.reserve(work.inputs().size());
    for (const SemanticInput& input : work.inputs()) inputs_.push_back({input.file_path, input.file_hash});
    place_.reserve(inputs_.size());
    for (std::size_t k = 0; k < inputs_.size(); ++k) place_.emplace(inputs_[k].file_path, k);
    for (std::size_t i = 1; i < inputs_.size() && in_path_order_; ++i)
      in_path_order_ = inputs_[i - 1].file_path <= inputs_[i].file_path;
    thread_ = std::thread([this] { run(); });
  }
  ~RowStream() override { stop(); }
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  void take(const std::string& file_path, const std::shared_ptr<const interfaces::FileChunks>& chunks) override {
    auto list = std::dynamic_pointer_cast<const ChunkList>(chunks);
    if (!list) return;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      ready_.emplace(file_path, std::move(list));
    }
    more_.notify_one();
  }

  // The stream goes no further than that file: the finish half chunks it
  // and writes its rows and those after it.
  void none(const std::string& file_path) override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      ready_.emplace(file_path, nullptr);
    }
    more_.notify_one();
  }

  // An input is due while fewer than DUE_AHEAD inputs lie between it and
  // the one the stream waits for; one it does not know of, or any once it
  // has stopped, always is.
  bool due(const std::string& file_path) const override {
    if (ended_.load(std::memory_order_acquire)) return true;
    const auto at = place_.find(file_path);
    return at == place_.end() || at->second < next_.load(std::memory_order_acquire) + DUE_AHEAD;
  }

  // Stops the stream once the input in hand is written; the first call
  // gives what it wrote, later ones nothing.
  Written stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      ready_.clear();
    }
    more_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The lists taken since are dropped: the finish half moves the chunks
    // out of a list only it holds.
    std::lock_guard lock(mutex_);
    ready_.clear();
    return {std::move(writer_), inputs_done_, error_};
  }

 private:
  struct Input {
    std::string file_path;
    std::string file_hash;
  };

  void run() {
    struct Ended {
      std::atomic<bool>& ended;
      ~Ended() { ended.store(true, std::memory_order_release); }
    } ended{ended_};
    try {
      for (std::size_t k = 0; k < inputs_.size(); ++k) {
        next_.store(k, std::memory_order_release);
        std::shared_ptr<const ChunkList> list;
        {
          std::unique_lock lock(mutex_);
          more_.wait(lock, [&] { return stopped_ || ready_.contains(inputs_[k].file_path); });
          if (stopped_) return;
          const auto found = ready_.find(inputs_[k].file_path);
          list = std::move(found->second);
          ready_.erase(found);
        }
        if (!list) return;
        for (const chunker::Chunk& chunk : list->chunks) {
          if (chunk.file_hash != inputs_[k].file_hash) return;
        }
        if (!list->chunks.empty()) {
          const std::vector<std::string> ids = common::uuid4_hexes(list->chunks.size());
          if (!writer_) writer_ = std::make_unique<GenerationWriter>(*store_, slug_);
          for (std::size_t c = 0; c < list->chunks.size(); ++c) {
            writer_->insert_row(chunk_columns(list->chunks[c], ids[c], identity_), in_path_order_);
          }
          if (release_) release_contents(*list);
        }
        inputs_done_ = k + 1;
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  // Lets go of the contents of a list whose rows are written, where a
  // reading and a measure stand for them: nothing reads a list before the
  // stream stops but the finish half, which then takes what it needs of
  // such a chunk from them (or chunks the file again to write its rows).
  static void release_contents(const ChunkList& written) {
    const std::size_t n = written.chunks.size();
    if (written.readings.size() != n || written.measures.size() != n) return;
    auto& list = const_cast<ChunkList&>(written);
    for (std::size_t c = 0; c < n; ++c) {
      if (!list.readings[c]) return;
    }
    for (chunker::Chunk& chunk : list.chunks) std::string().swap(chunk.content);
    list.contents_released.store(true, std::memory_order_release);
  }

  std::shared_ptr<SemanticStore> store_;
  std::string slug_;
  TableIdentity identity_;
  bool release_ = false;  // the model learns from the readings the lists hold
  std::vector<Input> inputs_;
  std::unordered_map<std::string_view, std::size_t> place_;  // each input's, by its path in inputs_
  bool in_path_order_ = true;
  std::mutex mutex_;
  std::condition_variable more_;  // chunks came, or the stream stops
  std::unordered_map<std::string, std::shared_ptr<const ChunkList>> ready_;  // under mutex_
  bool stopped_ = false;                                                     // under mutex_
  // The thread's own until it is joined.
  std::unique_ptr<GenerationWriter> writer_;
  std::size_t inputs_done_ = 0;
  std::exception_ptr error_;
  std::atomic<std::size_t> next_{0};  // the input the thread waits for or writes
  std::atomic<bool> ended_{false};    // the thread has returned
  std::thread thread_;  // last: it reads the members above
};

SemanticWork::~SemanticWork() {
  if (stream) stream->stop();
}

std::unique_ptr<EncodedTable> encode_semantic(SemanticWork& work, interfaces::PreparedChunks prepared_chunks,
                                              syntax::ParserPool* pool) {
  // 1. The rows to come: carried ones as stored, then one per chunk of
  // every input. An input's chunks are the prepared ones while they all
  // carry its file hash, else a fresh chunking of the bytes at source_path,
  // stamped with the hash of exactly those bytes.
  std::vector<VectorRow> carried_rows = std::move(work.carried);
  work.carried.clear();
  const std::size_t carried = carried_rows.size();
  // The rows written while the chunks were collected: those of the first
  // streamed.inputs inputs, from the same lists as below.
  RowStream::Written streamed;
  if (work.stream) streamed = work.stream->stop();
  if (streamed.error) std::rethrow_exception(streamed.error);
  struct InputChunks {
    const ChunkList* prepared = nullptr;
    interfaces::PreparedChunks::mapped_type* held = nullptr;  // the map's reference to it
    bool movable = false;                                     // this map holds the list's last reference
    bool read_ahead = false;                                  // the list holds a reading per chunk
    std::vector<chunker::Chunk> fresh;
    std::size_t first = 0;  // its first row
  };
  std::vector<InputChunks> sources(work.inputs().size());
  // An input's chunks cut from the bytes at its source path.
  auto chunk_again = [&](InputChunks& source, const SemanticInput& input) {
    const std::string bytes = read_bytes(input.source_path, std::numeric_limits<std::size_t>::max());
    source.fresh = chunker::chunk_file(input.file_path, common::decode_utf8_replace(bytes),
                                       chunker::hash_file(bytes), input.language, {.pool = pool});
  };
  std::size_t next = carried;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const SemanticInput& input = work.inputs()[k];
    InputChunks& source = sources[k];
    source.first = next;
    const auto entry = prepared_chunks.find(input.file_path);
    const auto* list =
        entry != prepared_chunks.end() ? dynamic_cast<const ChunkList*>(entry->second.get()) : nullptr;
    const bool usable = list != nullptr && std::all_of(list->chunks.begin(), list->chunks.end(),
                                                       [&](const chunker::Chunk& chunk) {
                                                         return chunk.file_hash == input.file_hash;
                                                       });
    if (usable) {
      source.prepared = list;
      source.held = &entry->second;
      source.movable = entry->second.use_count() == 1;
      source.read_ahead = list->readings.size() == list->chunks.size();
      next += list->chunks.size();
      continue;
    }
    chunk_again(source, input);
    next += source.fresh.size();
  }
  // The rows written ahead are those of the streamed inputs' prepared
  // lists, which the loop above took as they were; else they are dropped
  // and every row is written here, and the files whose contents the stream
  // let go are chunked again from their bytes.
  bool stream_taken = false;
  if (streamed.writer && next > 0) {
    bool same = carried == 0 && streamed.inputs <= sources.size();
    for (std::size_t k = 0; k < streamed.inputs && same; ++k) same = sources[k].prepared != nullptr;
    const std::size_t end = streamed.inputs < sources.size() ? sources[streamed.inputs].first : next;
    stream_taken = same && streamed.writer->rows_inserted() == end;
  }
  if (!stream_taken) {
    bool again = false;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      if (sources[k].prepared == nullptr || !sources[k].prepared->contents_released) continue;
      sources[k].prepared = nullptr;
      chunk_again(sources[k], work.inputs()[k]);
      again = true;
    }
    if (again) {
      next = carried;
      for (InputChunks& source : sources) {
        source.first = next;
        next += source.prepared != nullptr ? source.prepared->chunks.size() : source.fresh.size();
      }
    }
  }
  const std::size_t total = next;
  const std::size_t pending = total - carried;
  std::unique_ptr<GenerationWriter> writer;
  if (stream_taken) writer = std::move(streamed.writer);
  streamed.writer.reset();
  if (!writer && total > 0) writer = std::make_unique<GenerationWriter>(*work.store, work.slug);
  const std::size_t ahead = writer ? writer->rows_inserted() : 0;
  // The ids of the rows still to write, made while their contents are
  // gathered (rows are written ahead only when none are carried).
  std::future<std::vector<std::string>> new_ids =
      std::async(std::launch::async, common::uuid4_hexes, pending - ahead);

  // 2. A model that learns from chunks learns from all of them when it has
  // not yet, or when more than a REFIT_SHARE of the table is new: every
  // stored vector is then encoded again, so one table never mixes states.
  const bool learn =
      work.model->learns_from_chunks() &&
      (!work.model_learnt || static_cast<double>(pending) > REFIT_SHARE * static_cast<double>(total));
  if (learn) work.vector_by_hash.clear();

  // 3. Every row's content, and the readings of the prepared chunks'
  // contents, at their rows: held apart from the chunks (moved, never
  // copied, out of a list only this map holds) for the model and the writer
  // to read at once; and the chunk of every new row.
  std::vector<std::string> contents(total);
  std::vector<embeddings::TextReadingPtr> readings(total);
  std::vector<const chunker::Chunk*> chunk_of(pending);
  // Of the rows whose content the stream let go (all of them written
  // ahead, and learnt from their readings): their measures, by row.
  const bool released = std::any_of(sources.begin(), sources.end(), [](const InputChunks& source) {
    return source.prepared != nullptr && source.prepared->contents_released;
  });
  std::vector<std::int64_t> measured_tokens(released ? total : 0, -1);
  std::vector<std::int8_t> measured_oversized(released ? total : 0, -1);
  std::vector<char> measured(released ? total : 0, 0);
  for (std::size_t i = 0; i < carried; ++i) contents[i] = std::move(carried_rows[i].content);
  const std::size_t fill_threads = common::worker_count(sources.size(), FILES_PER_THREAD);
  common::run_slices(sources.size(), fill_threads, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t k = begin; k < end; ++k) {
      InputChunks& source = sources[k];
      std::size_t at = source.first;
      if (source.prepared == nullptr) {
        for (chunker::Chunk& chunk : source.fresh) {
          chunk_of[at - carried] = &chunk;
          contents[at++] = std::move(chunk.content);
        }
        continue;
      }
      // A movable list was made mutable; nothing else holds it.
      auto* list = const_cast<ChunkList*>(source.prepared);
      for (chunker::Chunk& chunk : list->chunks) {
        chunk_of[at - carried] = &chunk;
        contents[at++] = source.movable ? std::move(chunk.content) : chunk.content;
      }
      if (list->contents_released) {
        for (std::size_t j = 0; j < list->measures.size(); ++j) {
          measured[source.first + j] = 1;
          measured_tokens[source.first + j] = list->measures[j].tokens;
          measured_oversized[source.first + j] = list->measures[j].oversized;
        }
      }
      if (!source.read_ahead) continue;
      for (std::size_t j = 0; j < list->readings.size(); ++j)
        readings[source.first + j] = source.movable ? std::move(list->readings[j]) : list->readings[j];
    }
  });
  if (!learn) std::vector<embeddings::TextReadingPtr>().swap(readings);

  const std::vector<std::string> ids = new_ids.get();
  auto content_hash = [&](std::size_t i) -> std::string_view {
    return i < carried ? carried_rows[i].content_hash : chunk_of[i - carried]->content_hash;
  };
  auto file_path = [&](std::size_t i) -> std::string_view {
    return i < carried ? carried_rows[i].file_path : chunk_of[i - carried]->file_path;
  };
  const TableIdentity& identity = work.identity;
  // A row's content is read where it was moved (or copied) to.
  auto columns = [&](std::size_t i) {
    RowColumns out = i < carried ? row_columns(carried_rows[i])
                                 : chunk_columns(*chunk_of[i - carried], ids[i - carried - ahead], identity);
    out.content = contents[i];
    return out;
  };

  // 4. On a thread of its own while the rows are written: the vectors, the
  // model's state for the rows file, the counts of the report, and the
  // vector file. Learning reads every chunk and encodes them all in the same
  // pass (a text's vector depends on its text alone, so rows of one content
  // hash get equal vectors); otherwise one encoding call takes the new texts
  // once the writer has inserted the rows (they are lent to the model, not
  // copied). The model must give exactly one vector per text, or nothing is
  // published.
  struct Side {
    embeddings::ModelPtr model;
    std::optional<std::int64_t> truncated;
    std::optional<TokenStats> stats;
  };
  // The rows of the texts with no vector yet: the first of each content
  // hash not in vector_by_hash (carried rows first, when they are encoded
  // again), found on a thread of their own.
  std::future<std::vector<std::size_t>> unseen_rows = std::async(std::launch::async, [&] {
    std::vector<std::size_t> out;
    std::unordered_set<std::string_view> seen;
    seen.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
      const std::string_view hash = content_hash(i);
      const bool known = !work.vector_by_hash.empty() && work.vector_by_hash.contains(std::string(hash));
      if (!known && seen.insert(hash).second) out.push_back(i);
    }
    return out;
  });
  Latch inserted;
  std::future<void> rows_inserted = inserted.opening();
  // The model's state, which the writer adds to the rows once they are in,
  // as soon as the model has learnt; or the side thread's error.
  std::promise<std::string> state_known;
  std::future<std::string> state = state_known.get_future();
  std::future<Side> side = std::async(std::launch::async, [&]() {
    bool state_given = false;
    try {
      Side out{.model = work.model, .truncated = std::nullopt, .stats = std::nullopt};
      std::vector<SparseVector> vectors;
      if (learn) {
        auto [learnt, all] = out.model->fit_and_embed(contents, std::move(readings));
        out.model = std::move(learnt);
        vectors = std::move(all);
      }
      auto check = [&](std::size_t asked) {
        if (vectors.size() == asked) return;
        const auto [name, revision] = out.model->identity();
        throw embeddings::EmbeddingError("embedding model " + name + "@" + revision + " returned " +
                                         std::to_string(vectors.size()) + " vectors for " +
                                         std::to_string(asked) + " texts");
      };
      if (learn) check(total);
      if (writer) {
        state_known.set_value(out.model->state());
        state_given = true;
      }
      // Sizes of every new chunk, read beside the writer.
      out.stats = detail::token_stats(contents, carried, released ? &measured_tokens : nullptr);
      if (learn && writer) writer->write_vectors(vectors, file_path);
      const std::vector<std::size_t> unseen = unseen_rows.get();
      rows_inserted.get();
      {
        // The texts read here: those whose content was let go are counted
        // by their measures (they are learnt, never embedded here).
        std::vector<std::size_t> read_rows;
        std::int64_t measured_over = 0;
        bool measures_known = true;
        if (released) {
          for (const std::size_t i : unseen) {
            if (!measured[i]) {
              read_rows.push_back(i);
            } else if (measured_oversized[i] < 0) {
              measures_known = false;
            } else {
              measured_over += measured_oversized[i];
            }
          }
        }
        const LentTexts texts(contents, released ? read_rows : unseen);
        if (!learn) {
          vectors = embeddings::to_sparse(out.model->embed_texts(texts.texts()));
          check(unseen.size());
        }
        // Oversized texts, when the model can count them.
        try {
          out.truncated = static_cast<std::int64_t>(out.model->count_oversized(texts.texts())) + measured_over;
          if (!measures_known) out.truncated = std::nullopt;
        } catch (const std::exception&) {
          out.truncated = std::nullopt;
        }
      }
      // Each row's vector, when not learnt again: its hash's (moved into the
      // last row that holds it, copied into the rows before).
      if (!learn) {
        for (std::size_t k = 0; k < unseen.size(); ++k)
          work.vector_by_hash[std::string(content_hash(unseen[k]))] = std::move(vectors[k]);
        std::unordered_map<std::string_view, std::size_t> holders;
        for (std::size_t i = 0; i < total; ++i) ++holders[content_hash(i)];
        vectors.assign(total, SparseVector());
        for (std::size_t i = 0; i < total; ++i) {
          const std::string_view hash = content_hash(i);
          SparseVector& vector = work.vector_by_hash.at(std::string(hash));
          vectors[i] = --holders[hash] == 0 ? std::move(vector) : vector;
        }
        if (writer) writer->write_vectors(vectors, file_path);
      }
      return out;
    } catch (...) {
      if (!state_given) state_known.set_exception(std::current_exception());
      throw;
    }
  });
  // The side thread waits for the latch: it opens before the thread is
  // joined, also when the writer fails.
  struct OpenOnExit {
    Latch& latch;
    ~OpenOnExit() { latch.open(); }
  } open_on_exit{inserted};

  // 5. The new generation of the table, unpublished: its rows, written on
  // this thread in order while the model learns, then the learnt state, in
  // one sync of the rows file.
  if (writer) {
    writer->write_rows(total, columns, [&] { inserted.open(); }, [&] { return state.get(); });
  }
  inserted.open();
  Side done = side.get();
  work.model = std::move(done.model);
  if (learn) work.model_learnt = true;

  auto table = std::make_unique<EncodedTable>();
  table->report = SemanticIndexReport{
      .rows = static_cast<std::int64_t>(total),
      .files = work.admitted,
      .skipped = work.skipped,
      .truncated = done.truncated,
      .token_stats = done.stats,
      .prefix_warning = work.model->prefix_warning(),
  };
  // 6. One vector per row, checked.
  if (writer) writer->finish();
  table->writer = std::move(writer);
  // What the rows were made from goes on threads of its own while the
  // table is published: each input's chunks and contents, on several.
  table->leftovers = std::async(
      std::launch::async,
      [contents = std::move(contents), sources = std::move(sources), prepared = std::move(prepared_chunks),
       carried_rows = std::move(carried_rows), fill_threads, total]() mutable {
        common::run_slices(sources.size(), fill_threads, [&](std::size_t begin, std::size_t end, std::size_t) {
          for (std::size_t k = begin; k < end; ++k) {
            InputChunks& source = sources[k];
            const std::size_t last = k + 1 < sources.size() ? sources[k + 1].first : total;
            for (std::size_t i = source.first; i < last; ++i) std::string().swap(contents[i]);
            std::vector<chunker::Chunk>().swap(source.fresh);
            if (source.held != nullptr) source.held->reset();
          }
        });
        std::vector<std::string>().swap(contents);
        sources.clear();
        prepared.clear();
        std::vector<VectorRow>().swap(carried_rows);
      });
  return table;
}

SemanticIndexReport publish_semantic(SemanticWork& work, EncodedTable& table) {
  // The table is replaced whole by the written generation, or dropped when
  // it has no rows.
  if (table.writer) {
    table.writer->publish();
  } else {
    work.store->drop(work.slug);
  }
  return table.report;
}

SemanticIndexReport finish_semantic(SemanticWork& work, interfaces::PreparedChunks prepared_chunks,
                                    syntax::ParserPool* pool) {
  const std::unique_ptr<EncodedTable> table = encode_semantic(work, std::move(prepared_chunks), pool);
  return publish_semantic(work, *table);
}

SemanticIndexReport index_semantic(const fs::path& repo_path, const std::string& slug,
                                   const IndexSemanticOptions& options) {
  std::unique_ptr<SemanticWork> work = prepare_semantic(
      repo_path, slug,
      {.root = options.root, .model = options.model, .include_prefixes = options.include_prefixes});
  syntax::ParserPool pool;
  return finish_semantic(*work, {}, &pool);
}

namespace {

// The seam's listing of source files.
struct SourceListing : interfaces::SourceListing {
  std::vector<chunker::SourceFile> files;
};

// The files of a listing this seam made; null for none or another's.
const std::vector<chunker::SourceFile>* listed_files(const interfaces::SourceListing* listing) {
  const auto* ours = dynamic_cast<const SourceListing*>(listing);
  return ours ? &ours->files : nullptr;
}

// The implementation of the pipeline's seam.
class SemanticIndexImpl : public interfaces::SemanticIndex {
 public:
  std::shared_ptr<const interfaces::SourceListing> list_sources(
      const fs::path& repo_path, const std::vector<std::string>& include_prefixes,
      const std::unordered_set<std::string_view>* tracked) override {
    auto listing = std::make_shared<SourceListing>();
    listing->files = chunker::iter_source_files(repo_path, include_prefixes, tracked);
    return listing;
  }

  std::unique_ptr<interfaces::SemanticWork> prepare(const fs::path& repo_path, const std::string& slug,
                                                    const interfaces::PrepareOptions& options) override {
    return prepare_semantic(repo_path, slug,
                            {.root = options.root,
                             .model = nullptr,
                             .include_prefixes = options.include_prefixes,
                             .manifest = options.manifest,
                             .listed = listed_files(options.listing.get())});
  }

  std::set<std::string> parse_paths(const interfaces::SemanticWork& work) override {
    return semantic_parse_paths(dynamic_cast<const SemanticWork&>(work));
  }

  std::shared_ptr<const interfaces::FileChunks> chunk_file(
      const std::string& rel_path, std::string_view text, const std::string& file_hash,
      const std::string& language, const syntax::Tree* tree, syntax::ParserPool& pool) override {
    std::vector<chunker::Chunk> chunks =
        chunker::chunk_file(rel_path, text, file_hash, language, {.tree = tree, .pool = &pool});
    // The model of a run through this seam is the default one: its reading
    // of each chunk is taken here, on the chunking thread, for the learning
    // to come.
    const embeddings::ModelPtr& reader = chunk_reader();
    std::vector<embeddings::TextReadingPtr> readings;
    std::vector<ContentMeasure> measures;
    if (reader->learns_from_chunks()) {
      readings.reserve(chunks.size());
      measures.reserve(chunks.size());
      for (chunker::Chunk& chunk : chunks) {
        readings.push_back(reader->read_ahead(chunk.content));
        measures.push_back(measure_content(*reader, chunk.content));
      }
    }
    return std::make_shared<ChunkList>(std::move(chunks), std::move(readings), std::move(measures));
  }

  std::unique_ptr<interfaces::EncodedTable> encode(interfaces::SemanticWork& work,
                                                   interfaces::PreparedChunks prepared_chunks,
                                                   syntax::ParserPool& pool) override {
    return encode_semantic(dynamic_cast<SemanticWork&>(work), std::move(prepared_chunks), &pool);
  }

  SemanticIndexReport publish(interfaces::SemanticWork& work, interfaces::EncodedTable& table) override {
    return publish_semantic(dynamic_cast<SemanticWork&>(work), dynamic_cast<EncodedTable&>(table));
  }

  std::shared_ptr<interfaces::ChunkSink> chunk_sink(interfaces::SemanticWork& work) override {
    auto& ours = dynamic_cast<SemanticWork&>(work);
    if (ours.stream || !ours.carried.empty() || ours.inputs().empty()) return nullptr;
    ours.stream = std::make_shared<RowStream>(ours);
    return ours.stream;
  }
};

}  // namespace

void register_semantic_index() {
  static SemanticIndexImpl* instance = new SemanticIndexImpl;
  interfaces::register_semantic_index(instance);
}

}  // namespace trevik::semantic
