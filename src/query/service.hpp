// The navigation service over a repository's published snapshot.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/sqlite.hpp"
#include "fennick/fennick.hpp"
#include "query/records.hpp"

namespace trevik::query {

// Answers definitions, references, document symbols, call and type
// hierarchies and index status for one repository slug.
//
// A bare or dotted name resolves to the symbols the repository defines
// before external ones (standard library, dependencies): an external symbol
// answers only when no match is defined here. Several matches raise
// symbols::AmbiguousSymbolError whose candidates carry their first definition
// (none for an external symbol). The SCIP-only operations (references, call
// and type hierarchies) raise CapabilityUnavailableError for a name that the
// repository declares only in files without SCIP data, instead of answering
// about another language's symbol or calling the name unknown. Every operation
// borrows one read-only connection from the cache it was given (never
// closing it) and keeps no state between calls, so one service may be used
// from several threads at once.
class QueryService {
 public:
  explicit QueryService(fennick::IndexConnectionCache& connection_cache);

  // The canonical SCIP symbol of a bare or dotted name or a full symbol.
  std::string resolve_symbol(const std::string& repo, const std::string& symbol);
  // The snapshot connection itself, for callers that read tables directly.
  fennick::SnapshotConnection connection(const std::string& repo);
  // SCIP definition locations of the resolved symbol.
  DefinitionsResult get_definitions(const std::string& repo, const std::string& symbol);
  // Every SCIP occurrence of the resolved symbol.
  SymbolLocationsResult find_references(const std::string& repo, const std::string& symbol);
  // The outline of one file, from SCIP or syntax data by the file's coverage.
  DocumentSymbolsResult get_document_symbols(const std::string& repo, const std::string& path);
  // Go to definition, routed by the kind of name and per-file coverage. A
  // name that matches no declaration as written is matched again in its
  // plain spelling ("::" and Foo#bar's "#" as ".", no type arguments in qualifiers), against
  // the syntax declarations and the SCIP symbols: Vec::push finds Rust's
  // Vec<T, A>.push, HashMap#put a SCIP symbol HashMap#put(); one
  // that still matches nothing may be qualified by its module, the
  // declaring file or a folder of it (env::var, asyncio.Future, see
  // syntax_matches and module_qualified_scip_candidates), and a PHP name by
  // its namespace (\App\Models\User::save). C and C++
  // declarations that name without defining (prototypes, types without a
  // body) give way to the definitions; `working_copy`, the repository's
  // working copy, is where a prototype's text is read (see
  // ranked_definition_candidates). A member named on a type that inherits
  // it (Sub.member) that matches nothing answers with the member of the
  // nearest supertype that declares it: through the SCIP relationships, or
  // through the supertypes that the type's header names where syntax
  // declarations answer for it (written_supertypes).
  SymbolLocationsResult resolve_definition(const std::string& repo, const std::string& symbol,
                                           const std::optional<std::filesystem::path>& working_copy = {});
  // Callers and callees of the resolved symbol. Where `working_copy` still
  // holds a document's indexed text, an instance made of a type there
  // (Foo(...), new Foo()) counts as a call of the type, and a call of a
  // function held by a variable as a call of the variable.
  CallHierarchyResult call_hierarchy(const std::string& repo, const std::string& symbol,
                                     const std::optional<std::filesystem::path>& working_copy = std::nullopt);
  TypeHierarchyResult type_hierarchy(const std::string& repo, const std::string& symbol);
  // The supertypes that the declaration of the type `name` names in its
  // header, where syntax declarations answer for the type (its files have
  // no SCIP data): read from `working_copy` as declared_supertypes does,
  // each with the type it names (the one nearest the header where several
  // types bear the name). Empty when `name` names no single such type.
  std::vector<WrittenSupertype> written_supertypes(const std::string& repo, const std::string& name,
                                                   const std::optional<std::filesystem::path>& working_copy);
  // Whether a snapshot is published, and its freshness against the working
  // copy's HEAD when `repo_path` is given.
  IndexStatus get_index_status(const std::string& repo,
                               const std::optional<std::string>& repo_path = std::nullopt);

 private:
  fennick::IndexConnectionCache& cache_;
};

namespace detail {
// One canonical SCIP symbol for a bare or dotted name or a full symbol. A
// name that matches nothing as written is matched again in its plain
// spelling (HashMap#put and Greeter::greet as HashMap.put and
// Greeter.greet), then as qualified by the module that holds it
// (asyncio.Future, module_qualified_scip_candidates); the errors quote the
// name as written.
std::string resolved(common::Database& conn, const std::string& symbol);
}  // namespace detail

}  // namespace trevik::query
