#include "tamberlo/semantic_stage.hpp"

#include <unistd.h>

#include <iostream>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/warn.hpp"
#include "syntax/parser_pool.hpp"

namespace trevik::tamberlo::detail {
namespace {

void print_line(std::string_view line) { std::cerr << line << '\n' << std::flush; }

void print_failure(const std::string& message) { print_line(std::string(SEMANTIC_FAILED_PREFIX) + message); }

}  // namespace

std::unique_ptr<interfaces::SemanticWork> prepare_semantic_stage(
    const std::filesystem::path& repo_path, const std::string& slug,
    const std::optional<std::filesystem::path>& root, const std::vector<std::string>& include_prefixes,
    const orvello::SourceManifest* manifest) {
  interfaces::SemanticIndex* index = interfaces::semantic_index();
  if (!index) {
    print_line(SEMANTIC_SKIP_LINE);
    return nullptr;
  }
  try {
    return index->prepare(
        repo_path, slug,
        interfaces::PrepareOptions{.root = root, .include_prefixes = include_prefixes, .manifest = manifest});
  } catch (const std::exception& e) {
    print_failure(e.what());
    return nullptr;
  }
}

void SemanticCollector::operator()(const orvello::CapturedFile& captured, std::string_view data,
                                   const syntax::Tree& tree) {
  if (error_) return;
  try {
    interfaces::SemanticIndex* index = interfaces::semantic_index();
    if (!index) throw interfaces::SemanticExtraMissingError(std::string(SEMANTIC_SKIP_LINE));
    prepared_chunks_[captured.file_path] =
        index->chunk_file(captured.file_path, common::decode_utf8_replace(data),
                          captured.file_hash.value_or(""), captured.language.value_or(""), &tree, pool_);
  } catch (const std::exception&) {
    error_ = std::current_exception();
  }
}

bool finish_semantic_stage(interfaces::SemanticWork& work, const interfaces::PreparedChunks& prepared_chunks,
                           syntax::ParserPool& pool) {
  for (const interfaces::SemanticInput& input : work.inputs()) {
    const auto found = prepared_chunks.find(input.file_path);
    if (found == prepared_chunks.end() || !found->second) continue;
    for (const std::string& hash : found->second->file_hashes()) {
      if (hash != input.file_hash) {
        print_line(
            "debug: semantic: discarding prepared chunks for " + input.file_path +
            " — file hash changed between syntax capture and semantic finish; re-chunking from source");
        break;
      }
    }
  }
  try {
    interfaces::SemanticIndex* index = interfaces::semantic_index();
    if (!index) throw interfaces::SemanticExtraMissingError(std::string(SEMANTIC_SKIP_LINE));
    print_semantic_report(index->finish(work, prepared_chunks, pool));
    return true;
  } catch (const interfaces::SemanticExtraMissingError& e) {
    print_line(std::string("semantic indexing skipped — ") + e.what());
  } catch (const std::exception& e) {
    print_failure(e.what());
  }
  return false;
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
