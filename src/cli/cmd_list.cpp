// `trevik list`: one tab-separated line per registered repository.
#include <string>

#include "interfaces/configuration.hpp"
#include "interfaces/registry.hpp"
#include "cli/cli_internal.hpp"

namespace trevik::cli::detail {
namespace {

// Takes the status as shown, not as stored: shown_status has already turned an "indexing" row
// without a run in flight into "interrupted", so the ellipsis stands for a run that is still
// going. A status matching none of the constants gets the check mark.
std::string_view marker(const std::string& status) {
  if (status == registry::FAILED_STATUS || status == INTERRUPTED_STATUS) return "✗";
  if (status == registry::DEGRADED_STATUS || status == registry::SEARCH_ONLY_STATUS) return "◐";
  if (status == registry::INDEXING_STATUS) return "…";
  return "✓";
}

// The line has five tab-separated fields, and a sixth with the explanation for interrupted, failed
// and degraded rows. A missing or empty commit becomes "-", which keeps the path in the fifth
// field.
std::string list_line(const registry::RegisteredRepo& row) {
  const std::string status = shown_status(row);
  std::string line = row.slug + "\t" + std::string(marker(status)) + " " + status + "\t" +
                     language_label(row) + "\t" +
                     (row.commit_sha && !row.commit_sha->empty() ? *row.commit_sha : "-") + "\t" + row.path;
  if (status == INTERRUPTED_STATUS)
    line += "\t" + interrupted_note(row.commit_sha);
  else if (status == registry::FAILED_STATUS || status == registry::DEGRADED_STATUS)
    line += "\t" + (row.status_reason && !row.status_reason->empty() ? *row.status_reason : status);
  return line;
}

}  // namespace

int cmd_list(const ParsedArgs&) {
  registry::Registry reg = registry::Registry::open_for_reading(configuration::registry_db());
  const std::vector<registry::RegisteredRepo> rows = reg.list();
  reg.close();
  // The hint goes to stderr, so a script reading stdout gets no lines for an empty registry, and
  // the exit status is still 0.
  if (rows.empty()) err_line("no repositories indexed yet — index one with: trevik index /path/to/repo");
  for (const auto& row : rows) out_line(list_line(row));
  return 0;
}

}  // namespace trevik::cli::detail
