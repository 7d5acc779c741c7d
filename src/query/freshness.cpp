/*
 * Turns index metadata into a freshness record, and separately asks git for the commit checked out
 * in a directory. The two functions share no state and neither calls the other, so no record built
 * here reflects the working copy: stale is false in each.
 */
#include "query/freshness.hpp"

#include <chrono>
#include <exception>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace trevik::query::detail {

FreshnessSnapshot freshness_snapshot(const std::optional<fennick::IndexMetadata>& metadata) {
  const common::TimePoint checked_at = common::now_utc();
  // A missing or empty commit drops the publication time and generation too, even when the
  // metadata holds them.
  if (!metadata || !metadata->commit_sha || metadata->commit_sha->empty()) {
    return FreshnessSnapshot{.commit = std::nullopt,
                             .generated_at = std::nullopt,
                             .stale = false,
                             .freshness = models::Freshness::UNKNOWN,
                             .checked_at = checked_at,
                             .generation = std::nullopt};
  }
  // Every "Z" reads as "+00:00"; the time keeps the offset written in the text.
  std::optional<common::DateTime> generated_at;
  if (metadata->published_at && !metadata->published_at->empty()) {
    std::string text;
    for (char c : *metadata->published_at) {
      if (c == 'Z') {
        text += "+00:00";
      } else {
        text.push_back(c);
      }
    }
    generated_at = common::parse_datetime(text);
  }
  // FRESH means only that a commit and a publication time are present; the time's age is not
  // measured against checked_at.
  return FreshnessSnapshot{.commit = metadata->commit_sha,
                           .generated_at = generated_at,
                           .stale = false,
                           .freshness = generated_at ? models::Freshness::FRESH : models::Freshness::UNKNOWN,
                           .checked_at = checked_at,
                           .generation = metadata->generation};
}

std::optional<std::string> git_head(const std::string& repo_path) {
  common::RunOptions options;
  options.timeout = std::chrono::seconds(5);
  common::RunResult result;
  // An exception from running git becomes none, like a timeout or a nonzero exit code, so callers
  // cannot tell these apart.
  try {
    result = common::run_process({"git", "-C", repo_path, "rev-parse", "HEAD"}, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (result.timed_out || result.returncode != 0) return std::nullopt;
  // git ends the hash with a newline, which would make an equality test against a bare hash fail.
  std::string head = common::strip(result.stdout_data);
  if (head.empty()) return std::nullopt;
  return head;
}

}  // namespace trevik::query::detail
