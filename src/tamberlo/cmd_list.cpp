// `trevik list`: one tab-separated line per registered repository.
#include <string>

#include "interfaces/configuration.hpp"
#include "interfaces/registry.hpp"
#include "tamberlo/cli_internal.hpp"

namespace trevik::tamberlo::detail {
namespace {

// A status outside the three tested ones gets the check mark, so a new failing status needs its
// own case here.
std::string_view marker(const std::string& status) {
  if (status == registry::FAILED_STATUS) return "✗";
  if (status == registry::DEGRADED_STATUS || status == registry::SEARCH_ONLY_STATUS) return "◐";
  return "✓";
}

// An absent or empty commit becomes "-", which keeps the path in the fifth column.
std::string list_line(const registry::RegisteredRepo& row) {
  std::string line = row.slug + "\t" + std::string(marker(row.status)) + " " + row.status + "\t" + row.language +
                     "\t" + (row.commit_sha && !row.commit_sha->empty() ? *row.commit_sha : "-") + "\t" +
                     row.path;
  // Failed and degraded rows gain a sixth column, falling back to the status word when no reason
  // is stored. Search-only rows share the half mark but stay at five.
  if (row.status == registry::FAILED_STATUS || row.status == registry::DEGRADED_STATUS)
    line += "\t" + (row.status_reason && !row.status_reason->empty() ? *row.status_reason : row.status);
  return line;
}

}  // namespace

int cmd_list(const ParsedArgs&) {
  registry::Registry reg(configuration::data_dir() / "registry.db");
  for (const auto& row : reg.list()) out_line(list_line(row));
  reg.close();
  return 0;
}

}  // namespace trevik::tamberlo::detail
