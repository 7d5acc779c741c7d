/*
 * Maintains a graph of which package depends on which, across repositories. derive_graph reads one
 * repository's converter database into names and name pairs, and populate_graph_for_repo turns
 * these into rows of `packages` and `edges`. A package belongs to a repository or, when none
 * defines it, to EXTERNAL_REPO; edges are moved between such rows as repositories are added or
 * forgotten. Each change runs in one immediate transaction and prunes unused external packages
 * after its edge changes.
 */
#include "interfaces/graph.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "components/registry/registry_database.hpp"
#include "plinwick/plinwick.hpp"

namespace trevik::graph {
namespace {

// Edges have no foreign keys, so code that deletes a package must remove its edges itself. The
// primary key serves lookups by dependent, the extra index those by dependency. One name may occur
// in several repositories.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS packages (
  id INTEGER PRIMARY KEY,
  repo TEXT NOT NULL,
  name TEXT NOT NULL,
  UNIQUE (repo, name)
);
CREATE TABLE IF NOT EXISTS edges (
  from_package_id INTEGER NOT NULL,
  to_package_id INTEGER NOT NULL,
  PRIMARY KEY (from_package_id, to_package_id)
);
CREATE INDEX IF NOT EXISTS edges_to ON edges (to_package_id);
)sql";

// Definition bit of a mention's role bitmask.
constexpr std::int64_t DEFINITION_ROLE = 1;

using PackageId = std::int64_t;

// What one converter database says about its repository's packages.
struct DerivedGraph {
  std::set<std::string> own;
  std::set<std::pair<std::string, std::string>> depends;  // (dependent, dependency)
};

// The manager, a space, then the name, as in "npm typescript". The blastRadius tool builds the
// same form and also matches the part after the first space, so the format must stay the same in
// both.
std::string package_name(const plinwick::SymbolPackage& package) {
  return package.manager + " " + package.name;
}

// Works per document: one that defines a symbol of package A and mentions one of B makes A depend
// on B. Symbols without a package are left out, and so are their mentions.
DerivedGraph derive_graph(common::Database& conn) {
  // Package of every global symbol that has one, as an index into `names`.
  std::vector<std::string> names;
  std::unordered_map<std::string, int> index_of_name;
  std::unordered_map<std::int64_t, int> package_of_symbol;
  auto symbols = conn.prepare("SELECT id, symbol FROM global_symbols");
  while (symbols.step()) {
    const auto package = plinwick::parse_symbol_package(symbols.column_text(1));
    if (!package) continue;
    // The size of `names` is the index a new name will get; for a known name the stored index is
    // kept.
    auto [it, added] = index_of_name.try_emplace(package_name(*package), static_cast<int>(names.size()));
    if (added) names.push_back(it->first);
    package_of_symbol.emplace(symbols.column_int(0), it->second);
  }

  // Per document: the packages it defines and the packages it mentions.
  struct DocumentPackages {
    std::set<int> defined;
    std::set<int> mentioned;
  };
  std::map<std::int64_t, DocumentPackages> documents;
  auto mentions = conn.prepare(
      "SELECT c.document_id, m.symbol_id, (m.role & ?1) != 0 "
      "FROM mentions m JOIN chunks c ON c.id = m.chunk_id");
  mentions.bind(1, DEFINITION_ROLE);
  while (mentions.step()) {
    const auto found = package_of_symbol.find(mentions.column_int(1));
    if (found == package_of_symbol.end()) continue;
    DocumentPackages& doc = documents[mentions.column_int(0)];
    (mentions.column_int(2) != 0 ? doc.defined : doc.mentioned).insert(found->second);
  }

  DerivedGraph graph;
  for (const auto& [document, packages] : documents) {
    // Pairs each defined package with each mentioned one: a document defining A and mentioning A,
    // B and C gives A to B and A to C, the self-reference being dropped. A document that defines
    // nothing adds nothing.
    for (int dependent : packages.defined) {
      graph.own.insert(names[dependent]);
      for (int dependency : packages.mentioned) {
        if (dependency != dependent) graph.depends.emplace(names[dependent], names[dependency]);
      }
    }
  }
  return graph;
}

std::optional<PackageId> find_package(common::Database& db, std::string_view repo, std::string_view name) {
  auto st = db.prepare("SELECT id FROM packages WHERE repo = ?1 AND name = ?2");
  st.bind(1, repo).bind(2, name);
  if (!st.step()) return std::nullopt;
  return st.column_int(0);
}

// Looks up, then inserts, so it relies on the caller's write transaction to keep another writer
// from adding the same row in between.
PackageId ensure_package(common::Database& db, std::string_view repo, std::string_view name) {
  if (auto id = find_package(db, repo, name)) return *id;
  auto st = db.prepare("INSERT INTO packages (repo, name) VALUES (?1, ?2)");
  st.bind(1, repo).bind(2, name);
  st.run();
  return db.last_insert_rowid();
}

// The packages an edge to `name` from a package outside their repository
// goes to: those of other repositories than `slug` that define it, else the
// unowned package of that name (created when missing).
std::vector<PackageId> providers(common::Database& db, std::string_view slug, std::string_view name) {
  auto st = db.prepare("SELECT id FROM packages WHERE name = ?1 AND repo <> ?2 AND repo <> ?3 ORDER BY id");
  st.bind(1, name).bind(2, std::string_view(EXTERNAL_REPO)).bind(3, slug);
  std::vector<PackageId> ids;
  while (st.step()) ids.push_back(st.column_int(0));
  // Ensures at least one id, so a dependency isn't lost for want of an owner. When two other
  // repositories define the name, both ids are returned and the dependent gets an edge to each.
  if (ids.empty()) ids.push_back(ensure_package(db, EXTERNAL_REPO, name));
  return ids;
}

void add_edge(common::Database& db, PackageId from, PackageId to) {
  auto st = db.prepare("INSERT OR IGNORE INTO edges (from_package_id, to_package_id) VALUES (?1, ?2)");
  st.bind(1, from).bind(2, to);
  st.run();
}

// Points every edge into package `from` at package `to` instead.
void move_incoming_edges(common::Database& db, PackageId from, PackageId to) {
  // Copies the edges and leaves the old ones, so a caller can copy to several targets before it
  // calls delete_edges_into. OR IGNORE passes over a dependent that already has an edge to the
  // target.
  auto copy = db.prepare(
      "INSERT OR IGNORE INTO edges (from_package_id, to_package_id) "
      "SELECT from_package_id, ?2 FROM edges WHERE to_package_id = ?1");
  copy.bind(1, from).bind(2, to);
  copy.run();
}

void delete_edges_into(common::Database& db, PackageId id) {
  auto st = db.prepare("DELETE FROM edges WHERE to_package_id = ?1");
  st.bind(1, id);
  st.run();
}

void delete_outgoing_edges(common::Database& db, std::string_view slug) {
  auto st =
      db.prepare("DELETE FROM edges WHERE from_package_id IN (SELECT id FROM packages WHERE repo = ?1)");
  st.bind(1, slug);
  st.run();
}

// Unowned packages that nothing depends on any more.
void prune_unowned(common::Database& db) {
  auto st =
      db.prepare("DELETE FROM packages WHERE repo = ?1 AND id NOT IN (SELECT to_package_id FROM edges)");
  st.bind(1, std::string_view(EXTERNAL_REPO));
  st.run();
}

}  // namespace

GraphStore::GraphStore(const std::filesystem::path& path)
    : db_(registry::open_registry_database(path, SCHEMA, {"packages", "edges"})) {}

common::Database& GraphStore::db() {
  if (!db_.is_open()) throw GraphError("the graph store is closed");
  return db_;
}

void GraphStore::close() { registry::close_registry_database(db_); }

void GraphStore::forget_repo(std::string_view slug) {
  common::Database& conn = db();
  common::Transaction tx(conn, /*immediate=*/true);
  // Comes first so that edges between the repository's own packages are gone, and a package used
  // only inside it doesn't count as used below.
  delete_outgoing_edges(conn, slug);
  // Read in full before the loop, so that `packages` isn't changed while a query is still walking
  // it.
  std::vector<std::pair<PackageId, std::string>> own;
  {
    auto st = conn.prepare("SELECT id, name FROM packages WHERE repo = ?1");
    st.bind(1, slug);
    while (st.step()) own.emplace_back(st.column_int(0), st.column_text(1));
  }
  for (const auto& [id, name] : own) {
    auto used = conn.prepare("SELECT 1 FROM edges WHERE to_package_id = ?1 LIMIT 1");
    used.bind(1, id);
    if (used.step()) {
      // If repository a is forgotten and b uses its package, b's edge goes to each other
      // repository that defines the same name, else to an external package.
      for (PackageId target : providers(conn, slug, name)) move_incoming_edges(conn, id, target);
    }
    delete_edges_into(conn, id);
  }
  auto remove = conn.prepare("DELETE FROM packages WHERE repo = ?1");
  remove.bind(1, slug);
  remove.run();
  prune_unowned(conn);
  tx.commit();
}

void populate_graph_for_repo(GraphStore& store, std::string_view slug, common::Database& conn) {
  // Done before the transaction starts, so the store's write lock isn't held during the reading
  // and a failure here leaves the graph untouched.
  const DerivedGraph graph = derive_graph(conn);
  common::Database& db = store.db();
  common::Transaction tx(db, /*immediate=*/true);
  std::map<std::string, PackageId, std::less<>> own_ids;
  for (const std::string& name : graph.own) {
    const PackageId id = ensure_package(db, slug, name);
    own_ids.emplace(name, id);
    if (auto unowned = find_package(db, EXTERNAL_REPO, name)) {
      move_incoming_edges(db, *unowned, id);
      delete_edges_into(db, *unowned);
    }
  }
  // Must precede the inserts: the new edges replace the old set, so dependencies that have
  // vanished don't linger.
  delete_outgoing_edges(db, slug);
  for (const auto& [dependent, dependency] : graph.depends) {
    // Can't miss, because derive_graph adds each dependent to `own` along with its pairs.
    const PackageId from = own_ids.at(dependent);
    // The repository's own package wins over those of the same name elsewhere.
    if (auto inside = own_ids.find(dependency); inside != own_ids.end()) {
      add_edge(db, from, inside->second);
      continue;
    }
    for (PackageId to : providers(db, slug, dependency)) add_edge(db, from, to);
  }
  // Stays after the inserts; before them, external packages that are still needed could look
  // unused.
  prune_unowned(db);
  tx.commit();
}

// Unlike forget_repo, keeps the repository's packages and the edges that others have into them.
void clear_graph_edges_for_repo(GraphStore& store, std::string_view slug) {
  common::Database& db = store.db();
  common::Transaction tx(db, /*immediate=*/true);
  delete_outgoing_edges(db, slug);
  prune_unowned(db);
  tx.commit();
}

}  // namespace trevik::graph
