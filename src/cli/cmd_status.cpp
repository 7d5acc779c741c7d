// `trevik status SLUG`: what the registry and the published snapshot know of
// one repository. Reads only: no lock, no process, no grammar.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/time.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/registry.hpp"
#include "orvello/facts.hpp"
#include "cli/cli_internal.hpp"

namespace trevik::cli::detail {
namespace {

// The status output shows at most this many of the failing step's last lines.
constexpr std::size_t STDERR_TAIL_LINES = 20;

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// What the published snapshot tells: its commit and its syntax counts; none
// of either when there is no readable snapshot or it lacks them.
struct SnapshotView {
  std::optional<std::string> commit{};
  std::optional<orvello::CoverageCounts> counts{};
};

SnapshotView read_snapshot(const std::string& slug) {
  SnapshotView view;
  try {
    auto cache = configuration::new_connection_cache();
    try {
      auto [conn, metadata] = configuration::get_connection(*cache, slug);
      if (metadata) view.commit = metadata->commit_sha;
      view.counts = orvello::read_snapshot_facts(*conn).syntax_counts;
    } catch (...) {
      cache->close_all();
      throw;
    }
    cache->close_all();
  } catch (const std::exception&) {
    // No readable snapshot (none published yet, or removed under us): the
    // status shows the registry's row without the snapshot's figures.
  }
  return view;
}

void print_syntax_counts(const std::optional<orvello::CoverageCounts>& counts) {
  if (!counts) return;
  out_line("syntax: parsed=" + std::to_string(counts->parsed) +
           " partial=" + std::to_string(counts->partial) + " failed=" + std::to_string(counts->failed) +
           " skipped=" + std::to_string(counts->skipped) +
           " unsupported=" + std::to_string(counts->unsupported));
}

// A shell word for `text`: bare when it holds only safe characters, else in
// single quotes.
std::string shell_word(const std::string& text) {
  bool bare = !text.empty();
  for (char c : text)
    bare = bare && (std::isalnum(static_cast<unsigned char>(c)) ||
                    std::string_view("/._-+:@").find(c) != std::string_view::npos);
  if (bare) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

int cmd_status(const ParsedArgs& args) {
  std::string slug;
  if (!slug_or_error_line(args.slug.value_or(""), slug)) return 1;
  std::optional<registry::RegisteredRepo> found;
  {
    registry::Registry reg = registry::Registry::open_for_reading(configuration::registry_db());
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
  const SnapshotView snapshot = read_snapshot(slug);
  const std::string status = shown_status(row);
  const std::optional<std::string> served = snapshot.commit ? snapshot.commit : row.commit_sha;
  out_line("language: " +
           (row.main_language && !row.main_language->empty() ? *row.main_language : row.language));
  out_line("scipLanguage: " + (row.language == registry::UNKNOWN_LANGUAGE ? std::string("-") : row.language));
  if (status == INTERRUPTED_STATUS)
    out_line("status: " + status + " — " + interrupted_note(served));
  else if (status == registry::INDEXING_STATUS)
    out_line("status: indexing — a run is in progress" +
             (has_text(served) ? "; commit " + *served + " is served meanwhile" : std::string()));
  else
    out_line("status: " + status);
  const std::optional<std::string> commit = has_text(row.commit_sha) ? row.commit_sha : served;
  out_line("commit: " + (has_text(commit) ? *commit : "-"));
  out_line("last_indexed: " + common::format_iso8601(row.last_indexed));
  out_line(std::string("scipEnabled: ") + (row.scip_enabled ? "true" : "false"));
  out_line("scipState: " + (has_text(row.scip_state) ? *row.scip_state : "unknown"));
  if (has_text(row.scip_failure_reason)) out_line("scipFailure: " + *row.scip_failure_reason);
  print_syntax_counts(snapshot.counts);
  out_line("semantic: " + (row.semantic_indexed_at ? common::format_iso8601(*row.semantic_indexed_at) : "-"));

  const std::optional<std::string> recovery = registry::recovery_for(row);
  std::optional<std::string> cause;
  if (has_text(row.status_origin) || has_text(row.status_reason) || recovery) {
    out_line("origin: " + registry::origin_of(row));
    // Without a reason of its own the cause is the status as shown above: a
    // run that did not finish reads "interrupted", not the "indexing" it left.
    cause = has_text(row.status_reason) ? *row.status_reason : status;
    out_line("cause: " + *cause);
    if (recovery) out_line("recovery: " + *recovery);
  }
  // A failing step's output that is only its one-line reason (a SCIP
  // indexer not on PATH) was just shown as the cause: not a third time.
  if (has_text(row.status_stderr) && common::strip(*row.status_stderr) != cause) {
    out_line("");
    const std::vector<std::string> lines = common::splitlines(*row.status_stderr);
    const std::size_t first = lines.size() > STDERR_TAIL_LINES ? lines.size() - STDERR_TAIL_LINES : 0;
    for (std::size_t i = first; i < lines.size(); ++i) out_line(lines[i]);
    if (first > 0) {
      // A slug holds no quote or "$", so double quotes keep the query whole.
      const std::string registry_path = configuration::registry_db().string();
      out_line("(the last " + std::to_string(lines.size() - first) + " of " + std::to_string(lines.size()) +
               " lines; the whole log: sqlite3 " + shell_word(registry_path) + " " +
               "\"SELECT status_stderr FROM repos WHERE slug = '" + row.slug + "'\")");
    }
  }
  return 0;
}

}  // namespace trevik::cli::detail
