// Repository detail (its row, snapshots, capabilities, dependency neighbours
// and log path) and the package-dependency graph.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "common/file_io.hpp"
#include <sqlite3.h>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "dashboard/repos_internal.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/mcp.hpp"

namespace trevik::dashboard {
namespace fs = std::filesystem;
namespace {

// A column as a JSON value of its stored type.
common::JsonValue column_json(const common::Statement& row, int index) {
  // SQLite types each value, not each column, so the type is asked for on every row. Text and
  // blobs both take the default branch.
  switch (row.column_type(index)) {
    case SQLITE_INTEGER: return row.column_int(index);
    case SQLITE_FLOAT: return row.column_double(index);
    case SQLITE_NULL: return nullptr;
    default: return row.column_text(index);
  }
}

// The text form of a stored value, as a label shows it.
std::string text_form(const common::JsonValue& value) {
  // Strings are returned bare because write_json would put quotes around them in the label.
  if (const auto* text = std::get_if<std::string>(&value.variant())) return *text;
  if (std::holds_alternative<std::nullptr_t>(value.variant())) return "None";
  return common::write_json(value);
}

}  // namespace

// Reads both tables whole. With no registry file, or one that lacks either table, the result is
// empty; other SQLite errors reach the caller.
GraphTables graph_edges() {
  GraphTables tables;
  const fs::path path = configuration::registry_db();
  std::error_code ec;
  if (!fs::exists(path, ec)) return tables;
  common::Database db = common::Database::open_read_only(path);
  try {
    auto packages = db.prepare("SELECT id, repo, name FROM packages");
    while (packages.step()) {
      tables.nodes.push_back(
          GraphNode{column_json(packages, 0), column_json(packages, 1), column_json(packages, 2)});
    }
    auto edges = db.prepare("SELECT from_package_id, to_package_id FROM edges");
    while (edges.step()) tables.edges.push_back(GraphEdge{column_json(edges, 0), column_json(edges, 1)});
  } catch (const common::SqliteError& e) {
    // SQLite reports a missing table only through its message text, so the message is what
    // separates that case from real failures.
    if (std::string(e.what()).find("no such table") == std::string::npos) throw;
    // A new object, not `tables`: when only the edges table is missing, the nodes already read are
    // dropped too.
    return GraphTables{};
  }
  return tables;
}

namespace handlers {

ApiAnswer graph(const QueryMap&, const nlohmann::json&) {
  const GraphTables tables = graph_edges();
  common::JsonArray nodes;
  for (const auto& node : tables.nodes) {
    // Ids keep their stored type here and in the edges below, so a client can match from and to
    // against id directly.
    nodes.push_back(common::JsonObject{{"id", node.id}, {"repo", node.repo}, {"name", node.name}});
  }
  common::JsonArray edges;
  for (const auto& edge : tables.edges)
    edges.push_back(common::JsonObject{{"from", edge.from}, {"to", edge.to}});
  return {200, {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}}};
}

ApiAnswer repo_detail(const std::string& slug, const QueryMap&, const nlohmann::json&) {
  // An unknown slug ends the request here, before a folder path is built from it.
  const auto entry = repo_entry_or_404(slug);
  common::JsonObject row = repo_row(entry);
  const fs::path dir = configuration::index_dir(slug);

  std::optional<std::string> current;
  {
    // When the file cannot be read, `current` stays none and no snapshot below is flagged as
    // current.
    std::string text;
    common::ReadFileOptions options;
    options.regular_only = true;
    options.limit = 4096;
    if (common::read_file(dir / "current", text, options) == 0) current = common::strip(text);
  }

  struct Snapshot {
    std::string name;
    std::int64_t bytes;
    double mtime;
  };
  std::vector<Snapshot> snapshots;
  std::error_code ec;
  // A missing folder sets ec at once and gives an empty list; an error midway ends the listing
  // with what was gathered so far.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Prefix and suffix take 6 + 3 = 9 characters, so "index-.db" is the shortest name accepted,
    // while "index-1.db-wal" is skipped.
    if (name.rfind("index-", 0) != 0 || name.size() < 9 || name.compare(name.size() - 3, 3, ".db") != 0)
      continue;
    std::error_code entry_ec;
    const auto size = it->file_size(entry_ec);
    const auto time = it->last_write_time(entry_ec);
    // A file retired while the folder is listed is left out.
    if (entry_ec) continue;
    // The file clock's epoch need not be the Unix one, so the time is converted first; mtime is
    // then seconds since 1970 with a fraction.
    const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
    snapshots.push_back(
        {name, static_cast<std::int64_t>(size), std::chrono::duration<double>(since_epoch).count()});
  }
  // Newest first; equal times keep the order in which the folder listed them.
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.mtime > b.mtime; });
  common::JsonArray snapshot_list;
  for (const auto& s : snapshots) {
    snapshot_list.push_back(common::JsonObject{{"name", s.name},
                                               {"bytes", s.bytes},
                                               {"mtime", s.mtime},
                                               {"current", current && *current == s.name}});
  }

  common::JsonValue capabilities = mcp::get_index_status(slug, entry.path);

  const GraphTables tables = graph_edges();
  // Package ids are compared by their stored value and type.
  std::set<std::string> own;
  // Keyed by the id's JSON text: integer 7 gives 7 and text "7" gives "7" with its quotes, so the
  // two never collide.
  std::map<std::string, std::string> labels;
  for (const auto& node : tables.nodes) {
    const std::string id = common::write_json(node.id);
    const auto* repo = std::get_if<std::string>(&node.repo.variant());
    if (repo && *repo == slug) own.insert(id);
    // Every package gets a label, not just this repository's, since the neighbours may belong to
    // others. Repo "a" with name "core" gives "a:core", and a null name gives "a:None".
    labels[id] = text_form(node.repo) + ":" + text_form(node.name);
  }
  // Sets of labels, so several edges to the same neighbour give one entry and the lists come out
  // sorted.
  std::set<std::string> depends_on;
  std::set<std::string> depended_on_by;
  // Called only for edges that touch this repository, so a dangling edge between two others does
  // not fail the request.
  auto label_of = [&](const std::string& id) {
    const auto it = labels.find(id);
    if (it == labels.end())
      throw DashboardError(500, "package " + id + " of an edge is not among the packages");
    return it->second;
  };
  for (const auto& edge : tables.edges) {
    const std::string from = common::write_json(edge.from);
    const std::string to = common::write_json(edge.to);
    // Both tests run for each edge: one between two packages of this repository puts its target in
    // depends_on and its source in depended_on_by.
    if (own.count(from)) depends_on.insert(label_of(to));
    if (own.count(to)) depended_on_by.insert(label_of(from));
  }

  common::JsonValue log_path;
  try {
    log_path = configuration::index_log(slug).string();
  } catch (const std::exception&) {
    // A slug the path rule refuses has no log: the field stays null.
  }

  row.emplace_back("snapshots", std::move(snapshot_list));
  row.emplace_back("capabilities", std::move(capabilities));
  row.emplace_back(
      "graph",
      common::JsonObject{{"dependsOn", common::JsonArray(depends_on.begin(), depends_on.end())},
                         {"dependedOnBy", common::JsonArray(depended_on_by.begin(), depended_on_by.end())}});
  row.emplace_back("logPath", std::move(log_path));
  return {200, std::move(row)};
}

}  // namespace handlers
}  // namespace trevik::dashboard
