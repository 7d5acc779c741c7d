/*
 * Checks how a graph store turns the symbol occurrences of indexed repositories into packages and
 * dependency edges, and how it keeps them when repositories are repopulated, cleared or forgotten.
 * A test describes documents by hand, the fixture writes them to a converter database and
 * populates the store from it, and the tables are then read back over a separate read-only
 * connection. Packages are compared by the label repo:name, so one that no repository owns begins
 * with a colon. The order in which repositories are populated matters, because a later one can
 * take over packages that earlier ones already depend on.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "interfaces/graph.hpp"
#include "interfaces/registry.hpp"
#include "support/converter_db.hpp"
#include "support/temp_repo.hpp"

namespace trevik::graph {
namespace {

namespace fs = std::filesystem;
using test_support::ConverterDocument;
using test_support::ConverterIndex;
using test_support::ConverterOccurrence;
using test_support::TempDir;

// These are SCIP's symbol role bits. The helpers below pass one role per occurrence.
constexpr int DEFINITION = 1;
constexpr int READ = 8;
constexpr int IMPORT = 2;

// A TypeScript symbol of package `package` at `version`.
std::string ts(const std::string& package, const std::string& descriptor,
               const std::string& version = "1.0.0") {
  // For example, ts("lib", "`index.ts`/helper().") gives "scip-typescript npm lib 1.0.0
  // `index.ts`/helper().". The graph names that package "npm lib": manager and name, without the
  // version.
  return "scip-typescript npm " + package + " " + version + " " + descriptor;
}

ConverterOccurrence occ(int line, const std::string& symbol, int roles) {
  // A range of three numbers lies on one line: line, start and end column. The columns are fixed,
  // so only the line keeps the occurrences of a document apart.
  return ConverterOccurrence{.range = {line, 0, 5}, .symbol = symbol, .symbol_roles = roles};
}

ConverterDocument doc(const std::string& path, std::vector<ConverterOccurrence> occurrences) {
  return ConverterDocument{
      .relative_path = path, .language = "typescript", .occurrences = std::move(occurrences)};
}

// The graph as the dashboard reads it: labelled packages and edges.
struct Graph {
  // Sets make the comparisons independent of the order in which the database returns rows.
  std::set<std::string> packages;
  std::set<std::pair<std::string, std::string>> edges;
  // The row id behind each label lets a test tell a package that was kept from one that was
  // deleted and inserted again under the same name.
  std::map<std::string, std::int64_t> ids;
  bool operator==(const Graph&) const = default;
};

Graph read_graph(const fs::path& db) {
  auto conn = common::Database::open_read_only(db);
  Graph graph;
  std::map<std::int64_t, std::string> labels;
  // Packages are read before edges because an edge row holds two ids only, which need the label
  // map to become readable.
  auto nodes = conn.prepare("SELECT id, repo, name FROM packages");
  while (nodes.step()) {
    const std::string label = nodes.column_text(1) + ":" + nodes.column_text(2);
    labels[nodes.column_int(0)] = label;
    graph.packages.insert(label);
    graph.ids[label] = nodes.column_int(0);
  }
  auto edges = conn.prepare("SELECT from_package_id, to_package_id FROM edges");
  while (edges.step()) {
    // A dangling end would make the dashboard fail: every end must be a package.
    EXPECT_TRUE(labels.count(edges.column_int(0)) && labels.count(edges.column_int(1)))
        << "dangling edge " << edges.column_int(0) << " -> " << edges.column_int(1);
    // The expectation above does not stop the loop. For an unknown id the lookup inserts an empty
    // label, so a dangling edge also shows up in the set that the test compares.
    graph.edges.emplace(labels[edges.column_int(0)], labels[edges.column_int(1)]);
  }
  return graph;
}

// GoogleTest builds a new fixture for each test, so each has its own directory and an empty graph.
// The directory is declared first because the registry path is made from it.
class GraphTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path registry_db = dir / "data/registry.db";

  // Populates `slug` from a converter database holding `documents`.
  void populate(GraphStore& store, const std::string& slug, std::vector<ConverterDocument> documents) {
    // The file is named by the slug, so populating the same slug twice goes through the same path.
    const fs::path db = dir / (slug + "-index.db");
    test_support::write_converter_db(db, ConverterIndex{.documents = std::move(documents)});
    auto conn = common::Database::open(db, common::Database::Mode::ReadWrite);
    populate_graph_for_repo(store, slug, conn);
  }

  // The app repository: src/app.ts defines app symbols and uses lib, react,
  // its own util, a local, a package-less builtin and (as a definition only)
  // a lib symbol; src/script.ts defines nothing and uses zzz.
  void populate_app(GraphStore& store, const std::string& lib_version = "0.9.0") {
    // Helper is used twice, as import and as read, yet gives one edge. The use of the repository's
    // own util gives none, and neither do the local and the builtin, whose symbols name no
    // package. Script.ts defines nothing, so its use of zzz has no package to start from and zzz
    // never enters the graph.
    populate(store, "app",
             {doc("src/app.ts", {occ(0, ts("app", "src/`app.ts`/main()."), DEFINITION),
                                 occ(1, ts("lib", "`index.ts`/helper().", lib_version), IMPORT),
                                 occ(2, ts("lib", "`index.ts`/helper().", lib_version), READ),
                                 occ(3, ts("react", "`index.d.ts`/useState()."), READ),
                                 occ(4, ts("app", "src/`util.ts`/x."), READ), occ(5, "local 1", READ),
                                 occ(6, "scip-typescript npm . . `lib.es5.d.ts`/Array#", READ)}),
              doc("src/util.ts", {occ(0, ts("app", "src/`util.ts`/x."), DEFINITION)}),
              doc("src/script.ts", {occ(0, ts("zzz", "`z.ts`/z()."), READ)})});
  }
};

TEST_F(GraphTest, DerivesPackagesAndEdgesFromDefinitionsAndReferences) {
  registry::Registry registry(registry_db);  // both components share the file
  GraphStore store(registry_db);
  populate_app(store);
  EXPECT_EQ(read_graph(registry_db).packages,
            (std::set<std::string>{"app:npm app", ":npm lib", ":npm react"}));
  EXPECT_EQ(read_graph(registry_db).edges, (std::set<std::pair<std::string, std::string>>{
                                               {"app:npm app", ":npm lib"}, {"app:npm app", ":npm react"}}));
  // The registry still works on the same database.
  registry.upsert("app", "/src/app", "typescript", std::nullopt, registry::INDEXED_STATUS);
  EXPECT_TRUE(registry.get("app"));
}

TEST_F(GraphTest, PackagesOfOneRepositoryDependOnEachOther) {
  GraphStore store(registry_db);
  populate(store, "mono",
           {doc("packages/a/index.ts", {occ(0, ts("pkg-a", "`index.ts`/a()."), DEFINITION),
                                        occ(1, ts("pkg-b", "`index.ts`/b()."), READ)}),
            doc("packages/b/index.ts", {occ(0, ts("pkg-b", "`index.ts`/b()."), DEFINITION)}),
            // A definition of another package's symbol is no dependency.
            doc("packages/c/index.ts", {occ(0, ts("pkg-c", "`index.ts`/c()."), DEFINITION),
                                        occ(1, ts("pkg-a", "`extra.ts`/e()."), DEFINITION)})});
  // Only pkg-a reads a symbol of another package, so there is one edge although three packages are
  // owned by the same repository.
  const Graph graph = read_graph(registry_db);
  EXPECT_EQ(graph.packages, (std::set<std::string>{"mono:npm pkg-a", "mono:npm pkg-b", "mono:npm pkg-c"}));
  EXPECT_EQ(graph.edges,
            (std::set<std::pair<std::string, std::string>>{{"mono:npm pkg-a", "mono:npm pkg-b"}}));
}

TEST_F(GraphTest, ARepositoryDefiningAPackageTakesOverItsDependents) {
  GraphStore store(registry_db);
  populate_app(store, "0.9.0");
  // lib defines the package at another version: it is the same package.
  populate(store, "lib", {doc("index.ts", {occ(0, ts("lib", "`index.ts`/helper()."), DEFINITION)})});
  // Before lib was populated, app's edge led to the unowned ":npm lib". Now the owned package
  // stands in its place and the edge follows it, despite 0.9.0 on one side and 1.0.0 on the other.
  Graph graph = read_graph(registry_db);
  EXPECT_EQ(graph.packages, (std::set<std::string>{"app:npm app", "lib:npm lib", ":npm react"}));
  EXPECT_EQ(graph.edges, (std::set<std::pair<std::string, std::string>>{{"app:npm app", "lib:npm lib"},
                                                                        {"app:npm app", ":npm react"}}));

  // A repository indexed later links to lib directly.
  populate(store, "web",
           {doc("main.ts", {occ(0, ts("web", "`main.ts`/run()."), DEFINITION),
                            occ(1, ts("lib", "`index.ts`/helper()."), READ)})});
  graph = read_graph(registry_db);
  EXPECT_TRUE(graph.edges.count({"web:npm web", "lib:npm lib"}));

  // Repopulating keeps package ids and replaces the outgoing edges.
  const auto ids = graph.ids;
  // This version of app no longer uses react. Its old edge must go, and with it the unowned react
  // package, which nothing else depends on.
  populate(store, "app",
           {doc("src/app.ts", {occ(0, ts("app", "src/`app.ts`/main()."), DEFINITION),
                               occ(1, ts("lib", "`index.ts`/helper()."), READ)})});
  graph = read_graph(registry_db);
  EXPECT_EQ(graph.ids.at("app:npm app"), ids.at("app:npm app"));
  EXPECT_EQ(graph.ids.at("lib:npm lib"), ids.at("lib:npm lib"));
  EXPECT_EQ(graph.packages, (std::set<std::string>{"app:npm app", "lib:npm lib", "web:npm web"}));
  EXPECT_EQ(graph.edges, (std::set<std::pair<std::string, std::string>>{{"app:npm app", "lib:npm lib"},
                                                                        {"web:npm web", "lib:npm lib"}}));
}

TEST_F(GraphTest, ClearingKeepsPackagesAndIncomingEdges) {
  GraphStore store(registry_db);
  // Here lib comes before app, so app links to the owned package at once. Only lib uses tslib,
  // which is why clearing lib's edges makes tslib disappear below.
  populate(store, "lib",
           {doc("index.ts", {occ(0, ts("lib", "`index.ts`/helper()."), DEFINITION),
                             occ(1, ts("tslib", "`t.ts`/t()."), READ)})});
  populate_app(store);
  const Graph before = read_graph(registry_db);
  clear_graph_edges_for_repo(store, "lib");
  const Graph after = read_graph(registry_db);
  EXPECT_EQ(after.ids.at("lib:npm lib"), before.ids.at("lib:npm lib"));
  EXPECT_EQ(after.packages, (std::set<std::string>{"app:npm app", "lib:npm lib", ":npm react"}));
  EXPECT_EQ(after.edges, (std::set<std::pair<std::string, std::string>>{{"app:npm app", "lib:npm lib"},
                                                                        {"app:npm app", ":npm react"}}));
  // With app's edges gone, the unowned react has no dependent left and is dropped, while app and
  // lib stay because repositories own them.
  clear_graph_edges_for_repo(store, "app");
  EXPECT_EQ(read_graph(registry_db).packages, (std::set<std::string>{"app:npm app", "lib:npm lib"}));
  EXPECT_TRUE(read_graph(registry_db).edges.empty());
}

TEST_F(GraphTest, ForgettingMovesDependentsToAnotherProviderOrTheUnownedPackage) {
  GraphStore store(registry_db);
  populate(store, "lib", {doc("index.ts", {occ(0, ts("lib", "`index.ts`/helper()."), DEFINITION)})});
  populate_app(store);
  // Two repositories now define the package "npm lib". The app keeps its link to the first until
  // that one is forgotten.
  populate(store, "lib-fork", {doc("index.ts", {occ(0, ts("lib", "`index.ts`/helper()."), DEFINITION)})});

  store.forget_repo("lib");
  Graph graph = read_graph(registry_db);
  EXPECT_EQ(graph.packages, (std::set<std::string>{"app:npm app", "lib-fork:npm lib", ":npm react"}));
  EXPECT_EQ(graph.edges, (std::set<std::pair<std::string, std::string>>{{"app:npm app", "lib-fork:npm lib"},
                                                                        {"app:npm app", ":npm react"}}));

  // No provider is left, so the package returns to its unowned form and the dependency of app is
  // still recorded.
  store.forget_repo("lib-fork");
  graph = read_graph(registry_db);
  EXPECT_EQ(graph.packages, (std::set<std::string>{"app:npm app", ":npm lib", ":npm react"}));
  EXPECT_TRUE(graph.edges.count({"app:npm app", ":npm lib"}));

  // Forgetting the last dependent also removes the unowned lib and react, which leaves the graph
  // empty.
  store.forget_repo("app");
  graph = read_graph(registry_db);
  EXPECT_TRUE(graph.packages.empty());
  EXPECT_TRUE(graph.edges.empty());
  store.forget_repo("app");  // nothing left: no error
}

TEST_F(GraphTest, AClosedStoreRefusesWorkAndTablesSurviveReopening) {
  {
    GraphStore store(registry_db);
    populate_app(store);
    store.close();
    EXPECT_THROW(clear_graph_edges_for_repo(store, "app"), GraphError);
    EXPECT_THROW(store.forget_repo("app"), GraphError);
  }
  // Opening the store again must keep the existing rows: the two edges are those from app to lib
  // and to react.
  GraphStore reopened(registry_db);
  EXPECT_EQ(read_graph(registry_db).edges.size(), 2u);
}

}  // namespace
}  // namespace trevik::graph
