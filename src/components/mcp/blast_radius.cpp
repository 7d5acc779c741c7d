// The blastRadius tool: the packages that depend on a package, directly and
// transitively, read from the dependency graph in the registry database.
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "components/mcp/children.hpp"
#include "components/mcp/tools_internal.hpp"
#include "interfaces/mcp.hpp"
#include "interfaces/registry.hpp"
#include "orvello/facts.hpp"
#include "orvello/probes.hpp"
#include "plinwick/plinwick.hpp"
#include "query/candidates.hpp"
#include "query/service.hpp"
#include "symbols/symbols.hpp"

namespace trevik::mcp::detail {
namespace {

struct Package {
  std::string repo;
  std::string name;
  auto operator<=>(const Package&) const = default;
};

bool graph_present(common::Database& db) {
  return common::table_exists(db, "packages") && common::table_exists(db, "edges");
}

// Packages named `name`, or whose name without its manager is `name`: those
// of `slug` when it has any, else those of any repository and the external
// ones (a dependency such as "npm typescript" that no indexed repository
// owns).
std::map<std::int64_t, Package> packages_named(common::Database& db, const std::string& slug,
                                               const std::string& name) {
  std::map<std::int64_t, Package> found;
  auto stmt = db.prepare(
      "SELECT id, repo, name FROM packages WHERE repo = ?1 AND (name = ?2 OR substr(name, instr(name, ' ') + "
      "1) = ?2)");
  stmt.bind_all(slug, name);
  while (stmt.step()) found.emplace(stmt.column_int(0), Package{stmt.column_text(1), stmt.column_text(2)});
  if (!found.empty()) return found;
  auto anywhere = db.prepare(
      "SELECT id, repo, name FROM packages WHERE name = ?1 OR substr(name, instr(name, ' ') + 1) = ?1");
  anywhere.bind(1, name);
  while (anywhere.step())
    found.emplace(anywhere.column_int(0), Package{anywhere.column_text(1), anywhere.column_text(2)});
  return found;
}

common::JsonArray packages_json(const std::set<Package>& packages) {
  common::JsonArray out;
  for (const auto& p : packages) {
    out.emplace_back(common::JsonObject{
        {"repo", p.repo.empty() ? common::JsonValue() : common::JsonValue(p.repo)}, {"package", p.name}});
  }
  return out;
}

// Why nothing of `repo` can be found when its snapshot has no SCIP data
// (symbols and packages both come from it; the repository's declarations
// are syntax declarations, which belong to no package), or when `name` is
// declared only in files without SCIP data (the C++ of a repository whose
// Python SCIP covers), else "".
std::string without_scip_data_note(const std::string& repo, const std::string& name) {
  try {
    const auto conn = service().connection(repo);
    const orvello::SnapshotFacts facts = orvello::read_snapshot_facts(*conn);
    if (!facts.scip_definitions && !facts.scip_references) {
      return "; " + repo +
             " has no SCIP data, from which both symbols and their packages come (goToDefinition finds its "
             "syntax declarations, which belong to no package)";
    }
    if (!orvello::has_syntax_tables(*conn)) return "";
    auto declared = query::syntax_matches(*conn, name, /*plain_names=*/false);
    if (declared.empty()) declared = query::syntax_matches(*conn, name, /*plain_names=*/true);
    if (declared.empty()) return "";
    return "; " + common::repr(name) + " is declared in " + declared.front().file_path +
           (declared.size() > 1 ? " (and " + std::to_string(declared.size() - 1) + " more)" : "") +
           ", which has no SCIP data, from which both symbols and their packages come (goToDefinition "
           "finds its syntax declarations, which belong to no package)";
  } catch (const common::Error&) {
    return "";  // facts that cannot be read leave the answer as it was
  }
}

}  // namespace

common::JsonValue blast_radius_tool(const std::string& repo, const std::string& symbol_or_package) {
  (void)configuration::index_dir(repo);  // refuses a name that is no slug
  const auto registry = existing_registry();
  std::optional<common::Database> db;
  if (registry) {
    db = common::Database::open_read_only(*registry);
    db->busy_timeout(registry::BUSY_TIMEOUT_MS);
    if (!graph_present(*db)) db.reset();
  }

  // The target packages: the one named, else the package of the symbol.
  std::optional<std::string> resolved_symbol;
  std::map<std::int64_t, Package> targets;
  if (db) targets = packages_named(*db, repo, symbol_or_package);
  std::string package_name = symbol_or_package;
  if (targets.empty()) {
    try {
      resolved_symbol = service().resolve_symbol(repo, symbol_or_package);
    } catch (const symbols::SymbolNotFoundError& e) {
      // The text named neither: say that both were looked for, and when the
      // snapshot has no SCIP data, that neither could have been found there.
      throw symbols::SymbolNotFoundError("no package named " + common::repr(symbol_or_package) +
                                         " in the dependency graph, and " + e.what() +
                                         without_scip_data_note(repo, symbol_or_package));
    }
    const auto package = plinwick::parse_symbol_package(*resolved_symbol);
    if (!package) {
      throw ToolError(common::repr(*resolved_symbol) + " belongs to no package");
    }
    package_name = package->manager + " " + package->name;
    if (db) targets = packages_named(*db, repo, package_name);
  }

  // Breadth first along the edges against their direction (dependents).
  std::set<Package> direct;
  std::set<Package> transitive;
  if (db) {
    auto dependents = db->prepare(
        "SELECT p.id, p.repo, p.name FROM edges e JOIN packages p ON p.id = e.from_package_id "
        "WHERE e.to_package_id = ?");
    std::set<std::int64_t> seen;
    std::deque<std::pair<std::int64_t, int>> frontier;
    for (const auto& [id, _] : targets) {
      seen.insert(id);
      frontier.emplace_back(id, 0);
    }
    while (!frontier.empty()) {
      const auto [id, depth] = frontier.front();
      frontier.pop_front();
      dependents.reset();
      dependents.bind(1, id);
      while (dependents.step()) {
        const std::int64_t from = dependents.column_int(0);
        if (!seen.insert(from).second) continue;
        Package package{dependents.column_text(1), dependents.column_text(2)};
        (depth == 0 ? direct : transitive).insert(package);
        frontier.emplace_back(from, depth + 1);
      }
    }
  }

  std::set<std::string> repos;
  for (const auto* group : {&direct, &transitive}) {
    for (const auto& p : *group) {
      if (!p.repo.empty()) repos.insert(p.repo);
    }
  }
  common::JsonArray target_names;
  for (const auto& [_, p] : targets) target_names.emplace_back(p.name);
  common::JsonArray repo_list(repos.begin(), repos.end());
  return common::JsonObject{
      {"repo", repo},
      {"query", symbol_or_package},
      {"symbol", resolved_symbol},
      {"package", targets.empty() ? package_name : std::get<std::string>(target_names.front().variant())},
      {"inGraph", !targets.empty()},
      {"direct", packages_json(direct)},
      {"transitive", packages_json(transitive)},
      {"repos", std::move(repo_list)},
  };
}

}  // namespace trevik::mcp::detail
