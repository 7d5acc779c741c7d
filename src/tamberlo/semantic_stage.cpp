#include "tamberlo/semantic_stage.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>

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
    const std::filesystem::path& repo_path, const std::vector<std::string>& include_prefixes) {
  interfaces::SemanticIndex* index = interfaces::semantic_index();
  if (!index) return nullptr;
  try {
    return index->list_sources(repo_path, include_prefixes);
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

// Handed-over trees queued per collector thread before a hook call waits.
constexpr std::size_t TREES_PER_THREAD = 16;
// Threads of one run's collector.
constexpr std::size_t COLLECTOR_THREADS = 4;

// The collector's queues and threads: handed-over trees with their bytes,
// and inputs to read from their source path.
struct SemanticCollector::Queue {
  struct Tree {
    std::string file_path;
    std::string file_hash;
    std::string language;
    std::string bytes;
    syntax::Tree tree;
  };

  Queue(syntax::ParserPool& pool, interfaces::PreparedChunks& prepared_chunks)
      : pool(pool), prepared_chunks(prepared_chunks) {}

  // Starts the threads at the first file.
  void start() REQUIRES(mutex) {
    if (!threads.empty()) return;
    for (std::size_t i = 0; i < common::worker_count(COLLECTOR_THREADS, 1, COLLECTOR_THREADS); ++i)
      threads.emplace_back([this] { run(); });
  }

  void run() {
    syntax::ParserPool own(pool.provider(), pool.parse_cpu_budget(), pool.parse_cpu_budget_per_mib());
    while (true) {
      std::optional<Tree> tree;
      std::optional<interfaces::SemanticInput> input;
      {
        common::UniqueLock lock(mutex);
        while (!stop && trees.empty() && inputs.empty()) more.wait(lock.native());
        if (stop) return;
        // Trees first: they hold memory, and the build may wait for room.
        if (!trees.empty()) {
          tree.emplace(std::move(trees.front()));
          trees.pop_front();
        } else {
          input.emplace(std::move(inputs.front()));
          inputs.pop_front();
        }
        ++busy;
      }
      room.notify_all();
      std::shared_ptr<const interfaces::FileChunks> chunks;
      std::exception_ptr failed;
      try {
        interfaces::SemanticIndex* index = interfaces::semantic_index();
        if (!index) throw interfaces::SemanticExtraMissingError(std::string(SEMANTIC_SKIP_LINE));
        if (tree) {
          // Valid UTF-8 is its own decoding: the bytes are chunked as they are.
          if (!common::is_valid_utf8(tree->bytes)) tree->bytes = common::decode_utf8_replace(tree->bytes);
          chunks = index->chunk_file(tree->file_path, tree->bytes, tree->file_hash, tree->language,
                                     &tree->tree, own);
        } else {
          chunks = chunk_source(*index, *input, own);
        }
      } catch (const std::exception&) {
        failed = std::current_exception();
      }
      // A copy: the tree, which may own the path, is released next.
      std::string path = tree ? std::move(tree->file_path) : input->file_path;
      tree.reset();  // the tree is released on the thread that read it
      {
        common::MutexLock lock(mutex);
        if (failed && !error) error = failed;
        if (chunks && !error) prepared_chunks[path] = std::move(chunks);
        if (error) {
          trees.clear();
          inputs.clear();
        }
        --busy;
      }
      room.notify_all();
    }
  }

  // The chunks of an input from the bytes at its source path, stamped with
  // their hash; null when it cannot be read or chunked.
  static std::shared_ptr<const interfaces::FileChunks> chunk_source(interfaces::SemanticIndex& index,
                                                                    const interfaces::SemanticInput& input,
                                                                    syntax::ParserPool& own) {
    try {
      std::string bytes = common::read_file_bytes(input.source_path, {.regular_only = true});
      const std::string hash = common::sha256_hex(bytes);
      if (!common::is_valid_utf8(bytes)) bytes = common::decode_utf8_replace(bytes);
      return index.chunk_file(input.file_path, bytes, hash, input.language, nullptr, own);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // Waits until both queues are empty and no file is in hand, then joins the
  // threads; a later file starts them again.
  void finish() {
    {
      common::UniqueLock lock(mutex);
      while (busy != 0 || ((!trees.empty() || !inputs.empty()) && !threads.empty())) room.wait(lock.native());
      stop = true;
    }
    more.notify_all();
    for (std::thread& thread : threads) thread.join();
    common::MutexLock lock(mutex);
    threads.clear();
    stop = false;
  }

  syntax::ParserPool& pool;
  interfaces::PreparedChunks& prepared_chunks;  // written under `mutex`
  mutable common::Mutex mutex;
  std::condition_variable more;  // work was queued, or the threads stop
  std::condition_variable room;  // a file was taken or finished
  std::deque<Tree> trees GUARDED_BY(mutex);
  std::deque<interfaces::SemanticInput> inputs GUARDED_BY(mutex);
  std::size_t busy GUARDED_BY(mutex) = 0;
  bool stop GUARDED_BY(mutex) = false;
  std::exception_ptr error GUARDED_BY(mutex);
  std::vector<std::thread> threads;
};

SemanticCollector::SemanticCollector(syntax::ParserPool& pool, interfaces::PreparedChunks& prepared_chunks)
    : queue_(std::make_unique<Queue>(pool, prepared_chunks)) {}

SemanticCollector::~SemanticCollector() {
  {
    common::MutexLock lock(queue_->mutex);
    queue_->stop = true;
    queue_->trees.clear();
    queue_->inputs.clear();
  }
  queue_->more.notify_all();
  for (std::thread& thread : queue_->threads) thread.join();
}

void SemanticCollector::operator()(const orvello::CapturedFile& captured, std::string_view data,
                                   const syntax::Tree& tree) {
  // A copy of the tree for the thread that chunks it: one tree is never read
  // on two threads.
  Queue::Tree item{captured.file_path, captured.file_hash.value_or(""), captured.language.value_or(""),
                   std::string(data), syntax::Tree(ts_tree_copy(tree.get()))};
  {
    common::UniqueLock lock(queue_->mutex);
    if (queue_->error || queue_->stop) return;
    queue_->start();
    const std::size_t limit = TREES_PER_THREAD * queue_->threads.size();
    while (queue_->trees.size() >= limit && !queue_->error) queue_->room.wait(lock.native());
    if (queue_->error) return;
    queue_->trees.push_back(std::move(item));
  }
  queue_->more.notify_one();
}

void SemanticCollector::chunk_from_source(const interfaces::SemanticWork& work,
                                          const std::set<std::string>& handed_over) {
  {
    common::MutexLock lock(queue_->mutex);
    if (queue_->error || queue_->stop) return;
    for (const interfaces::SemanticInput& input : work.inputs()) {
      if (!handed_over.contains(input.file_path)) queue_->inputs.push_back(input);
    }
    if (queue_->inputs.empty()) return;
    queue_->start();
  }
  queue_->more.notify_all();
}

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
    encoded.error = std::current_exception();
  }
  return encoded;
}

bool publish_semantic_stage(interfaces::SemanticWork& work, EncodedStage encoded) {
  for (const std::string& note : encoded.notes) print_line(note);
  try {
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

bool at_interactive_tty() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

bool install_semantic_extra(std::chrono::milliseconds timeout) {
  const std::optional<std::filesystem::path> uv = common::which("uv");
  if (!uv) return false;
  std::error_code ec;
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
