// `trevik status SLUG`: what the registry and the published snapshot know of
// one repository. Reads only: no lock, no process, no grammar.
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/time.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/registry.hpp"
#include "orvello/facts.hpp"
#include "tamberlo/cli_internal.hpp"

namespace trevik::tamberlo::detail {
namespace {

// The status output shows at most this many of the failing step's last lines.
constexpr std::size_t STDERR_TAIL_LINES = 20;

// An empty stored text is treated like an absent one, so both get the same fallback or are left
// out.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// The syntax counts line of the published snapshot; nothing when there is no
// readable snapshot or it has no counts.
void print_syntax_counts(const std::string& slug) {
  // Declared outside the try blocks because the counts are printed only after the connection cache
  // has been closed.
  std::optional<orvello::CoverageCounts> counts;
  try {
    auto cache = configuration::new_connection_cache();
    try {
      // Both names end with the inner block, so they are gone before close_all runs on either
      // path.
      auto [conn, metadata] = configuration::get_connection(*cache, slug);
      counts = orvello::read_snapshot_facts(*conn).syntax_counts;
    } catch (...) {
      // Closes the cache on failure too, then rethrows: the outer handler drops a std::exception
      // so the status output goes on without this line, while anything else leaves the function.
      cache->close_all();
      throw;
    }
    cache->close_all();
  } catch (const std::exception&) {
    return;
  }
  if (!counts) return;
  out_line("syntax: parsed=" + std::to_string(counts->parsed) + " partial=" + std::to_string(counts->partial) +
           " failed=" + std::to_string(counts->failed) + " skipped=" + std::to_string(counts->skipped) +
           " unsupported=" + std::to_string(counts->unsupported));
}

}  // namespace

int cmd_status(const ParsedArgs& args) {
  std::string slug;
  // A missing argument becomes an empty string and goes through the same slug check as typed text.
  if (!slug_or_error_line(args.slug.value_or(""), slug)) return 1;
  // The row outlives the block below, so the registry is already closed when the snapshot is
  // opened and the lines are printed.
  std::optional<registry::RegisteredRepo> found;
  {
    registry::Registry reg(configuration::data_dir() / "registry.db");
    found = reg.get(slug);
    reg.close();
  }
  if (!found) {
    error_line("no such repo: " + slug);
    return 1;
  }
  const registry::RegisteredRepo& row = *found;
  out_line("slug: " + row.slug);
  out_line("path: " + row.path);
  out_line("language: " + row.language);
  out_line("status: " + row.status);
  out_line("commit: " + (has_text(row.commit_sha) ? *row.commit_sha : "-"));
  out_line("last_indexed: " + common::format_iso8601(row.last_indexed));
  out_line(std::string("scipEnabled: ") + (row.scip_enabled ? "true" : "false"));
  out_line("scipState: " + (has_text(row.scip_state) ? *row.scip_state : "unknown"));
  if (has_text(row.scip_failure_reason)) out_line("scipFailure: " + *row.scip_failure_reason);
  print_syntax_counts(slug);
  out_line("semantic: " + (row.semantic_indexed_at ? common::format_iso8601(*row.semantic_indexed_at) : "-"));

  const std::optional<std::string> recovery = registry::recovery_for(row);
  // One of the three is enough to print origin and cause together; a row with none of them skips
  // the block. Without a stored reason, the cause is the status word.
  if (has_text(row.status_origin) || has_text(row.status_reason) || recovery) {
    out_line("origin: " + registry::origin_of(row));
    out_line("cause: " + (has_text(row.status_reason) ? *row.status_reason : row.status));
    if (recovery) out_line("recovery: " + *recovery);
  }
  if (has_text(row.status_stderr)) {
    out_line("");
    const std::vector<std::string> lines = common::splitlines(*row.status_stderr);
    const std::size_t first = lines.size() > STDERR_TAIL_LINES ? lines.size() - STDERR_TAIL_LINES : 0;
    for (std::size_t i = first; i < lines.size(); ++i) out_line(lines[i]);
    out_line("full log: persisted in the registry (status_stderr column)");
  }
  return 0;
}

}  // namespace trevik::tamberlo::detail
