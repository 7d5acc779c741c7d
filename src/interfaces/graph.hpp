// Package dependency graph, kept in two tables of the registry database:
//
//   packages(id INTEGER PRIMARY KEY, repo TEXT, name TEXT, UNIQUE(repo, name))
//   edges(from_package_id, to_package_id, PRIMARY KEY(from_package_id, to_package_id))
//
// A package is named "<manager> <name>" after the SCIP package fields of its
// symbols (the version is left out, so a repository and its dependents meet
// on one node whatever version each one pins). A package belongs to the
// repository (`repo` = its slug) whose documents define symbols of it. A
// package that a repository depends on but no registered repository defines
// is kept once, with an empty `repo`. An edge points from the dependent
// package to its dependency.
//
// Implemented by src/components/graph. Threads: a GraphStore is one
// connection; use it from one thread at a time (each thread opens its own
// store; stores of one file may be used at once, in one process or many).
// Errors: GraphError for a closed store; common::SqliteError and
// common::OSError from the database.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace trevik::graph {

// A graph store used after close().
TREVIK_DEFINE_ERROR(GraphError, common::Error);

// Text of the empty `repo` of a package that no registered repository defines.
inline constexpr char EXTERNAL_REPO[] = "";

class GraphStore {
 public:
  // Opens the database at `path` (creating it and the graph tables when
  // missing), with the registry database's WAL journal and busy time-out.
  explicit GraphStore(const std::filesystem::path& path);
  GraphStore(GraphStore&&) noexcept = default;
  GraphStore& operator=(GraphStore&&) noexcept = default;

  // Removes every package of `slug` and every edge from it. Edges of other
  // repositories into its packages move to the package of another
  // repository that defines the same name, else to the unowned package.
  void forget_repo(std::string_view slug);
  void close();

 private:
  friend void populate_graph_for_repo(GraphStore&, std::string_view, common::Database&);
  friend void clear_graph_edges_for_repo(GraphStore&, std::string_view);
  // The open connection (raises when the store is closed).
  common::Database& db();
  common::Database db_;
};

// Replaces the outgoing edges of `slug`'s packages with those derived from
// the converter tables of `conn` (documents, chunks, global_symbols,
// mentions):
//  - the packages of a document are the packages of the symbols that have a
//    definition mention in one of its chunks; they are the repository's
//    packages;
//  - every other mention (role without the definition bit) in a document
//    makes each package of that document depend on the referenced symbol's
//    package, unless it is the same package. Local symbols and symbols
//    without a package ("." as package name) count for nothing.
// A dependency that is one of the repository's packages stays inside it;
// otherwise the edge goes to every other repository's package of that name,
// or to the unowned package when none has it. Unowned packages of that name
// that earlier runs of other repositories depended on are taken over by the
// repository. Package ids of the repository stay as they were.
void populate_graph_for_repo(GraphStore& store, std::string_view slug, common::Database& conn);

// Removes every outgoing edge of `slug`'s packages; the packages and the
// edges of other repositories into them stay.
void clear_graph_edges_for_repo(GraphStore& store, std::string_view slug);

}  // namespace trevik::graph
