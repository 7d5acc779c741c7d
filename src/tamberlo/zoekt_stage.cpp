// The zoekt shard build's own steps: the repository name pin, the indexer's
// command, the coverage check and the sweep of stranded temporary shards.
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "common/warn.hpp"
#include "interfaces/configuration.hpp"
#include "tamberlo/run_step.hpp"
#include "tamberlo/zoekt_stage.hpp"

namespace trevik::tamberlo {
namespace detail {

void pin_zoekt_repo_name(const std::filesystem::path& repo_path, const std::string& slug) {
  run({"git", "-C", repo_path.string(), "config", "zoekt.name", slug},
      StepOptions{.cwd = repo_path, .step = "git config zoekt.name"});
}

std::vector<std::string> zoekt_index_cmd(const std::filesystem::path& zoekt_dir,
                                         const std::filesystem::path& repo_path) {
  return {"zoekt-git-index",   "-index",          zoekt_dir.string(), "-incremental=false",
          "-submodules=false", repo_path.string()};
}

std::optional<std::int64_t> parse_indexed_file_count(std::string_view output) {
  static const RE2 pattern(INDEXED_FILE_COUNT_PATTERN);
  std::string digits;
  if (!RE2::PartialMatch(output, pattern, &digits)) return std::nullopt;
  std::int64_t count = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, count);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return count;
}

void warn_on_coverage_shortfall(const std::string& slug, std::int64_t expected, std::string_view output,
                                const SkippedOnPurpose& skipped) {
  const std::optional<std::int64_t> indexed = parse_indexed_file_count(output);
  if (!indexed || *indexed + skipped.binary + skipped.over_limit >= expected) return;
  const std::int64_t unexplained = expected - *indexed - skipped.binary - skipped.over_limit;
  common::warn(slug + " indexed " + std::to_string(*indexed) + " of " + std::to_string(expected) +
               " git-tracked files — " + std::to_string(unexplained) +
               " left out for no known reason (besides " + std::to_string(skipped.binary) + " binary and " +
               std::to_string(skipped.over_limit) +
               " over 2 MiB, skipped on purpose); searchCode results will be incomplete.");
}

std::vector<std::filesystem::path> sweep_zoekt_tmp_orphans(const std::string& slug,
                                                           const std::optional<std::filesystem::path>& root) {
  const std::filesystem::path zoekt_dir = configuration::zoekt_dir(root);
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(zoekt_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (configuration::is_zoekt_temp_shard_name(slug, it->path().filename().string()))
      candidates.push_back(it->path());
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::filesystem::path> deleted;
  for (const auto& path : candidates) {
    // unlink() refuses a directory; a file already gone is skipped too.
    if (::unlink(path.c_str()) == 0) deleted.push_back(path);
  }
  return deleted;
}

ShardBuild build_zoekt_shards_quietly(const std::filesystem::path& repo_path, const std::string& slug,
                                      const std::optional<std::filesystem::path>& root) {
  const std::filesystem::path zoekt_dir = configuration::zoekt_dir(root);
  common::make_dirs(zoekt_dir);
  pin_zoekt_repo_name(repo_path, slug);
  ShardBuild build;
  build.tracked = tracked_blob_count(repo_path);
  build.indexer_stderr =
      run(zoekt_index_cmd(zoekt_dir, repo_path), StepOptions{.cwd = repo_path, .step = "zoekt-git-index"})
          .stderr_text;
  const std::optional<std::int64_t> indexed = parse_indexed_file_count(build.indexer_stderr);
  if (indexed && *indexed < build.tracked) build.skipped = skipped_on_purpose(repo_path, ZOEKT_FILE_LIMIT);
  sweep_zoekt_tmp_orphans(slug, root);
  return build;
}

std::int64_t build_zoekt_shards(const std::filesystem::path& repo_path, const std::string& slug,
                                const std::optional<std::filesystem::path>& root) {
  const ShardBuild build = build_zoekt_shards_quietly(repo_path, slug, root);
  warn_on_coverage_shortfall(slug, build.tracked, build.indexer_stderr, build.skipped);
  return build.tracked;
}

}  // namespace detail
}  // namespace trevik::tamberlo
