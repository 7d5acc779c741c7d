/*
 * Turns source files into chunks as they are captured, then has the semantic index encode and
 * publish them. prepare_semantic_stage yields the work; a SemanticCollector chunks captured files
 * on the caller's thread and reads further inputs on its own threads; after wait(), the prepared
 * chunks go through encode_semantic_stage to publish_semantic_stage. The collector's two sides
 * meet in one queue, whose mutex guards the chunks, the paths already taken and the first error.
 * Expected failures of the stage end as a line on stderr and a null or false result rather than an
 * exception.
 */
#include "tamberlo/semantic_stage.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>
#include <unordered_set>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/parallel.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread_annotations.hpp"
#include "common/warn.hpp"
#include "syntax/parser_pool.hpp"

namespace trevik::tamberlo::detail {
namespace {

void print_line(std::string_view line) { std::cerr << line << '\n' << std::flush; }

void print_failure(const std::string& message) { print_line(std::string(SEMANTIC_FAILED_PREFIX) + message); }

}  // namespace

std::shared_ptr<const interfaces::SourceListing> list_semantic_sources(
    const std::filesystem::path& repo_path, const std::vector<std::string>& include_prefixes,
    const std::vector<orvello::IndexEntry>* index) {
  interfaces::SemanticIndex* semantic = interfaces::semantic_index();
  if (!semantic) return nullptr;
  try {
    std::optional<std::unordered_set<std::string_view>> tracked;
    // No index passes a null filter, whereas an empty one passes an empty set. The set holds views
    // into the entries' paths, so the entries must stay unchanged until list_sources returns.
    if (index != nullptr) {
      tracked.emplace(index->size());
      for (const orvello::IndexEntry& entry : *index) tracked->insert(entry.path);
    }
    return semantic->list_sources(repo_path, include_prefixes, tracked ? &*tracked : nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::unique_ptr<interfaces::SemanticWork> prepare_semantic_stage(
    const std::filesystem::path& repo_path, const std::string& slug,
    const std::optional<std::filesystem::path>& root, const std::vector<std::string>& include_prefixes,
    const orvello::SourceManifest* manifest, std::shared_ptr<const interfaces::SourceListing> listing) {
  interfaces::SemanticIndex* index = interfaces::semantic_index();
  if (!index) {
    print_line(SEMANTIC_SKIP_LINE);
    return nullptr;
  }
  try {
    return index->prepare(
        repo_path, slug,
        interfaces::PrepareOptions{.root = root,
                                   .include_prefixes = include_prefixes,
                                   .manifest = manifest,
                                   .listing = std::move(listing)});
  } catch (const std::exception& e) {
    print_failure(e.what());
    return nullptr;
  }
}

// Threads of one run's collector.
constexpr std::size_t COLLECTOR_THREADS = 4;

// How long a collector thread waits before it asks the sink again whether
// the next input is due.
constexpr std::chrono::milliseconds NOT_DUE_RETRY{2};

// The collector's queue of inputs to read from their source path, its
// threads, and the paths chunked or queued so far.
struct SemanticCollector::Queue {
  Queue(syntax::ParserPool& pool, interfaces::PreparedChunks& prepared_chunks)
      : pool(pool), prepared_chunks(prepared_chunks) {}

  // Starts the threads at the first input.
  void start() REQUIRES(mutex) {
    if (!threads.empty()) return;
    for (std::size_t i = 0; i < common::worker_count(COLLECTOR_THREADS, 1, COLLECTOR_THREADS); ++i)
      threads.emplace_back([this] { run(); });
  }

  void run() {
    // Each thread parses with a pool of its own that has the shared pool's provider and budgets,
    // so it does not parse through the one the caller is using.
    syntax::ParserPool own(pool.provider(), pool.parse_cpu_budget(), pool.parse_cpu_budget_per_mib());
    while (true) {
      std::optional<interfaces::SemanticInput> input;
      {
        common::UniqueLock lock(mutex);
        // stop is tested first, so it ends the thread even with inputs queued. An empty queue
        // needs a signal to go on, but a first input that is merely not due yet is asked about
        // again after 2 ms.
        while (!stop && !next_due()) {
          // The sink says nothing when it moves on: it is asked again soon.
          if (inputs.empty()) {
            more.wait(lock.native());
          } else {
            more.wait_for(lock.native(), NOT_DUE_RETRY);
          }
        }
        if (stop) return;
        input.emplace(std::move(inputs.front().second));
        inputs.pop_front();
        // Counted under the same lock as the removal: otherwise finish() could see an empty queue
        // and no busy thread while this file is still in hand.
        ++busy;
      }
      std::shared_ptr<const interfaces::FileChunks> chunks;
      interfaces::SemanticIndex* index = interfaces::semantic_index();
      // Chunking runs without the mutex, so the state may have changed by the time it is taken
      // again: an error set meanwhile by another thread makes these chunks be dropped.
      if (index) chunks = chunk_source(*index, *input, own);
      {
        common::MutexLock lock(mutex);
        if (!index && !error)
          error = std::make_exception_ptr(interfaces::SemanticExtraMissingError(std::string(SEMANTIC_SKIP_LINE)));
        if (error) inputs.clear();
        if (chunks && !error) {
          keep(input->file_path, std::move(chunks));
        } else if (!error && sink) {
          // A file that could not be read or chunked is no error here: the sink is told that there
          // are none for it, and the other files go on.
          sink->none(input->file_path);
        }
        --busy;
      }
      idle.notify_all();
    }
  }

  // The chunks of an input from the bytes at its source path, stamped with
  // their hash; null when it cannot be read or chunked.
  static std::shared_ptr<const interfaces::FileChunks> chunk_source(interfaces::SemanticIndex& index,
                                                                    const interfaces::SemanticInput& input,
                                                                    syntax::ParserPool& own) {
    try {
      std::string bytes = common::read_file_bytes(input.source_path, {.regular_only = true});
      // The hash is taken before invalid bytes are replaced, so that it is the hash of the file
      // itself, which encode_semantic_stage can compare with the input's. The bytes 61 FF, for
      // instance, are hashed as two bytes but chunked as four, FF having become the three bytes of
      // U+FFFD.
      const std::string hash = common::sha256_hex(bytes);
      if (!common::is_valid_utf8(bytes)) bytes = common::decode_utf8_replace(bytes);
      return index.chunk_file(input.file_path, bytes, hash, input.language, nullptr, own);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // Whether the first input queued (the one first among the work's inputs)
  // may be chunked now: not while the sink, which holds every file's chunks
  // until it has written those of the files before it, would hold it long,
  // unless finish() waits for the queue.
  bool next_due() const REQUIRES(mutex) {
    return !inputs.empty() && (draining || !sink || sink->due(inputs.front().second.file_path));
  }

  // Waits until the queue is empty and no input is in hand, then joins the
  // threads; a later input starts them again.
  // Meanwhile every queued input is due: what the sink has not written
  // when the encoding starts is written there, beside the learning.
  void finish() {
    {
      common::UniqueLock lock(mutex);
      // With draining set, next_due() holds for whatever is queued, so the sink can no longer hold
      // the threads back. The wait below tests for threads too, since a queue that nobody serves
      // would never empty.
      draining = true;
      more.notify_all();
      while (busy != 0 || (!inputs.empty() && !threads.empty())) idle.wait(lock.native());
      stop = true;
    }
    more.notify_all();
    // The join happens without the mutex, which each thread needs in order to see stop and leave.
    // While stop is set, chunk_from_source returns at once, so no thread is added to the list
    // being joined.
    for (std::thread& thread : threads) thread.join();
    common::MutexLock lock(mutex);
    threads.clear();
    stop = false;
    draining = false;
  }

  // Keeps a file's chunks, and hands them to the sink.
  void keep(const std::string& file_path, std::shared_ptr<const interfaces::FileChunks> chunks) REQUIRES(mutex) {
    // The sink gets a copy of the pointer before it is moved into the map; the other way round it
    // would get null.
    if (sink) sink->take(file_path, chunks);
    prepared_chunks[file_path] = std::move(chunks);
  }

  syntax::ParserPool& pool;
  interfaces::PreparedChunks& prepared_chunks;  // written under `mutex`
  std::shared_ptr<interfaces::ChunkSink> sink GUARDED_BY(mutex);
  mutable common::Mutex mutex;
  std::condition_variable more;  // an input was queued, or the threads stop
  std::condition_variable idle;  // an input was finished
  // By their place among the work's inputs.
  std::deque<std::pair<std::size_t, interfaces::SemanticInput>> inputs GUARDED_BY(mutex);
  std::set<std::string> taken GUARDED_BY(mutex);  // paths handed over or queued
  std::size_t busy GUARDED_BY(mutex) = 0;
  bool stop GUARDED_BY(mutex) = false;
  bool draining GUARDED_BY(mutex) = false;  // finish() waits for the queue
  // Only the first failure is kept, and once it is set no further chunks or inputs are accepted.
  std::exception_ptr error GUARDED_BY(mutex);
  std::vector<std::thread> threads;
};

SemanticCollector::SemanticCollector(syntax::ParserPool& pool, interfaces::PreparedChunks& prepared_chunks)
    : queue_(std::make_unique<Queue>(pool, prepared_chunks)) {}

SemanticCollector::~SemanticCollector() {
  {
    common::MutexLock lock(queue_->mutex);
    queue_->stop = true;
    queue_->inputs.clear();
  }
  queue_->more.notify_all();
  for (std::thread& thread : queue_->threads) thread.join();
}

void SemanticCollector::operator()(const orvello::CapturedFile& captured, std::string_view data,
                                   const syntax::Tree& tree, syntax::ParserPool& pool) {
  {
    common::MutexLock lock(queue_->mutex);
    if (queue_->error || queue_->stop) return;
    // Marked before the chunking starts, so that chunk_from_source, called meanwhile, does not
    // queue the same path a second time.
    queue_->taken.insert(captured.file_path);
  }
  std::shared_ptr<const interfaces::FileChunks> chunks;
  std::exception_ptr failed;
  try {
    interfaces::SemanticIndex* index = interfaces::semantic_index();
    if (!index) throw interfaces::SemanticExtraMissingError(std::string(SEMANTIC_SKIP_LINE));
    // Valid UTF-8 is its own decoding: the bytes are chunked where they are.
    std::string decoded;
    std::string_view text = data;
    if (!common::is_valid_utf8(data)) text = decoded = common::decode_utf8_replace(data);
    chunks = index->chunk_file(captured.file_path, text, captured.file_hash.value_or(""),
                               captured.language.value_or(""), &tree, pool);
  } catch (const std::exception&) {
    // Here, unlike in the threads, a file that cannot be chunked fails the whole collector: the
    // first such exception is kept, the queue is emptied and later files are passed over.
    failed = std::current_exception();
  }
  common::MutexLock lock(queue_->mutex);
  if (failed && !queue_->error) {
    queue_->error = failed;
    queue_->inputs.clear();
  }
  if (chunks && !queue_->error) queue_->keep(captured.file_path, std::move(chunks));
}

void SemanticCollector::stream_to(interfaces::SemanticWork& work) {
  interfaces::SemanticIndex* index = interfaces::semantic_index();
  if (!index) return;
  std::shared_ptr<interfaces::ChunkSink> sink = index->chunk_sink(work);
  common::MutexLock lock(queue_->mutex);
  queue_->sink = std::move(sink);
}

void SemanticCollector::chunk_from_source(const interfaces::SemanticWork& work,
                                          const std::set<std::string>& skipped) {
  {
    common::MutexLock lock(queue_->mutex);
    if (queue_->error || queue_->stop) return;
    bool queued = false;
    const std::vector<interfaces::SemanticInput>& inputs = work.inputs();
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const interfaces::SemanticInput& input = inputs[k];
      // insert() reports false for a path already captured or queued, so repeated calls add only
      // new files. skipped is tested first, which leaves a skipped path unmarked and open to a
      // later call.
      if (skipped.contains(input.file_path) || !queue_->taken.insert(input.file_path).second) continue;
      // k is the place among the work's inputs. If an earlier call left 2 and 5 and this one adds
      // 3, the sort below gives 2, 3, 5; the threads look only at the front, so the order decides
      // what they chunk next.
      queue_->inputs.emplace_back(k, input);
      queued = true;
    }
    if (!queued) return;
    // Those queued after the build may come before some queued at its start.
    std::stable_sort(queue_->inputs.begin(), queue_->inputs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    queue_->start();
  }
  queue_->more.notify_all();
}

// Needed before the map of prepared chunks is read or moved, since the threads may write to it
// until they are joined.
void SemanticCollector::wait() { queue_->finish(); }

std::exception_ptr SemanticCollector::error() const {
  common::MutexLock lock(queue_->mutex);
  return queue_->error;
}

EncodedStage encode_semantic_stage(interfaces::SemanticWork& work, interfaces::PreparedChunks prepared_chunks,
                                   syntax::ParserPool& pool) {
  EncodedStage encoded;
  for (const interfaces::SemanticInput& input : work.inputs()) {
    const auto found = prepared_chunks.find(input.file_path);
    if (found == prepared_chunks.end() || !found->second) continue;
    // This loop only writes notes and leaves the map as it is. One differing hash is enough for a
    // file, hence the break.
    for (const std::string& hash : found->second->file_hashes()) {
      if (hash != input.file_hash) {
        encoded.notes.push_back(
            "debug: semantic: discarding prepared chunks for " + input.file_path +
            " — file hash changed between syntax capture and semantic finish; re-chunking from source");
        break;
      }
    }
  }
  try {
    interfaces::SemanticIndex* index = interfaces::semantic_index();
    if (!index) throw interfaces::SemanticExtraMissingError(std::string(SEMANTIC_SKIP_LINE));
    encoded.table = index->encode(work, std::move(prepared_chunks), pool);
  } catch (...) {
    // Kept instead of thrown, so that publish_semantic_stage can sort it by type; the result then
    // holds an error in place of a table.
    encoded.error = std::current_exception();
  }
  return encoded;
}

bool publish_semantic_stage(interfaces::SemanticWork& work, EncodedStage encoded) {
  for (const std::string& note : encoded.notes) print_line(note);
  try {
    // Rethrowing sends a kept error through the handlers below, and guards the use of the table,
    // which is unset after a failure. The handler for the missing extra must come first, as the
    // general one would take it too.
    if (encoded.error) std::rethrow_exception(encoded.error);
    interfaces::SemanticIndex* index = interfaces::semantic_index();
    if (!index) throw interfaces::SemanticExtraMissingError(std::string(SEMANTIC_SKIP_LINE));
    print_semantic_report(index->publish(work, *encoded.table));
    return true;
  } catch (const interfaces::SemanticExtraMissingError& e) {
    print_line(std::string("semantic indexing skipped — ") + e.what());
  } catch (const std::exception& e) {
    print_failure(e.what());
  }
  return false;
}

bool finish_semantic_stage(interfaces::SemanticWork& work, interfaces::PreparedChunks prepared_chunks,
                           syntax::ParserPool& pool) {
  return publish_semantic_stage(work, encode_semantic_stage(work, std::move(prepared_chunks), pool));
}

bool run_semantic_stage(const std::filesystem::path& repo_path, const std::string& slug,
                        const std::optional<std::filesystem::path>& root,
                        const std::vector<std::string>& include_prefixes) {
  std::unique_ptr<interfaces::SemanticWork> work =
      prepare_semantic_stage(repo_path, slug, root, include_prefixes, nullptr);
  if (!work) return false;
  syntax::ParserPool pool;
  // With no prepared chunks and no manifest, the chunking is left wholly to the encoding step.
  return finish_semantic_stage(*work, {}, pool);
}

void print_semantic_report(const interfaces::SemanticIndexReport& report) {
  print_line("semantic: " + std::to_string(report.rows) + " chunks from " + std::to_string(report.files) +
             " files");
  for (const interfaces::SkippedFile& skipped : report.skipped)
    print_line("semantic: skipped " + skipped.file_path + " (" + skipped.reason + ")");
  if (report.token_stats)
    print_line("semantic: chunk tokens p50=" + std::to_string(report.token_stats->p50) + " p90=" +
               std::to_string(report.token_stats->p90) + " max=" + std::to_string(report.token_stats->max));
  if (report.prefix_warning && !report.prefix_warning->empty()) common::warn(*report.prefix_warning);
  if (!report.truncated)
    print_line("semantic: could not measure truncation");
  else if (*report.truncated > 0)
    common::warn(std::to_string(*report.truncated) +
                 " chunks exceeded the model's token limit and were truncated");
}

bool semantic_extra_missing() { return interfaces::semantic_index() == nullptr; }

// Standard input and output must both be terminals; stderr, where this stage prints, does not
// matter.
bool at_interactive_tty() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

bool install_semantic_extra(std::chrono::milliseconds timeout) {
  const std::optional<std::filesystem::path> uv = common::which("uv");
  if (!uv) return false;
  std::error_code ec;
  // On Linux this link names the running program, which is passed to uv as the Python to install
  // into. Where the link cannot be read there is no target, and the install is given up.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  try {
    const common::RunResult result = common::run_process(
        {uv->string(), "pip", "install", "--python", self.string(), std::string(SEMANTIC_EXTRA_SPEC)},
        {.timeout = timeout});
    return result.returncode == 0;
  } catch (const common::ProcessStartError&) {
    return false;
  } catch (const common::ProcessTimeoutError&) {
    return false;
  }
}

}  // namespace trevik::tamberlo::detail
