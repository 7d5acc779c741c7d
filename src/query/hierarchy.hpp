// Single-level call and type hierarchies from SCIP data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "interfaces/models.hpp"

namespace trevik::query::detail {

// The definition whose enclosing range covers `line` of the document and
// spans the fewest lines.
struct EnclosingDefinition {
  std::string symbol;
  std::optional<std::string> display_name;
  std::optional<std::int64_t> kind;
  std::int64_t start_line = 0;  // of the range
  bool operator==(const EnclosingDefinition&) const = default;
};

std::optional<EnclosingDefinition> innermost_enclosing_definition(common::Database& conn,
                                                                  std::int64_t document_id,
                                                                  std::int64_t line);

std::optional<std::string> document_path(common::Database& conn, std::int64_t document_id);

// Callers: each non-definition occurrence of `symbol` inside a definition,
// located at the call site; the caller's name and kind fall back to its
// symbol string where the converter stored none. A definition whose range
// is its whole file (scip-typescript's module of each file) calls nothing:
// its lines are module level. Inside a class but outside every range of its
// members, the caller is the member defined last before the call site when
// that member has no range of its own: scip-typescript gives none to a
// property (handle = () => {...}) or an accessor, whose body follows its
// name.
// A get or set accessor is called only where its name is read, or
// assigned, in the text read from `working_copy` (scip-typescript records
// both at every use of the name); without the text every use counts.
std::vector<models::CallHierarchyEntry> call_hierarchy_incoming(
    common::Database& conn, const std::string& symbol,
    const std::optional<std::filesystem::path>& working_copy = std::nullopt);

// Callees: non-local, non-definition occurrences of other callable symbols
// (method descriptors, or a callable stored kind such as Function) on the
// lines of the symbol's definition ranges, one per (document, callee, line,
// character). An accessor is a callee where its name is read or assigned
// (a Python property, a getter where it is read, a setter where it is
// assigned). A type or a value is a callee where the text calls it: an
// instance made (Foo(...) in Python, new Foo() of a TypeScript class without
// a constructor of its own, which the indexers record as occurrences of the
// type), a function held by a variable called (decode = _obj.decode, then
// decode(...)). The text is read from `working_copy` while it is the text
// the snapshot was built from; without it, types and values are left out.
std::vector<models::CallHierarchyEntry> call_hierarchy_outgoing(
    common::Database& conn, const std::string& symbol,
    const std::optional<std::filesystem::path>& working_copy = std::nullopt);

// The symbol's definition in this snapshot: its first enclosing range, else
// its first definition occurrence; none when it has neither.
std::optional<models::Location> resolve_symbol_location(common::Database& conn, const std::string& symbol);

// Symbols named by type edges (implementation or type definition) in the
// symbol's own relationship list.
std::vector<models::TypeHierarchyEntry> type_hierarchy_supertypes(common::Database& conn,
                                                                  const std::string& symbol);

// Symbols whose relationship lists hold a type edge to `symbol`.
std::vector<models::TypeHierarchyEntry> type_hierarchy_subtypes(common::Database& conn,
                                                                const std::string& symbol);

}  // namespace trevik::query::detail
