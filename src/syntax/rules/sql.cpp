// Declaration rule for SQL: the objects that CREATE statements make (tables,
// views, materialized views, functions, types and schemas) are TYPE rows,
// named by the last part of their object reference, also where the grammar
// could not finish the statement. A schema qualifies nothing.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

// CREATE statements whose target is named by an object reference.
bool is_sql_create_with_target(std::string_view type) {
  return type_in(
      type, {"create_table", "create_view", "create_materialized_view", "create_function", "create_type"});
}

std::optional<RuleOutcome> sql_create_target(const Node& node) {
  const Node reference = child_of_type(node, {"object_reference"});
  if (reference.is_null()) return std::nullopt;
  Node name = reference.child_by_field_name("name");
  if (name.is_null()) name = child_of_type(reference, {"identifier"});
  return declaration_outcome(candidate(name, TYPE));
}

// The object reference of a CREATE statement the grammar could not finish
// (`CREATE FUNCTION f(IN page bytea, OUT lsn pg_lsn) ... LANGUAGE C`): in an
// error node, right after the keyword of a table, view, function or type,
// with CREATE before it (OR REPLACE, TEMPORARY, MATERIALIZED, UNLOGGED in
// between).
bool is_unfinished_create_target(const Node& reference) {
  if (reference.parent().type() != "ERROR") return false;
  Node before = reference.previous_sibling();
  if (!type_in(before.type(), {"keyword_function", "keyword_table", "keyword_view", "keyword_type"})) {
    return false;
  }
  before = before.previous_sibling();
  while (type_in(before.type(), {"keyword_or", "keyword_replace", "keyword_temporary", "keyword_temp",
                                 "keyword_materialized", "keyword_unlogged"})) {
    before = before.previous_sibling();
  }
  return before.type() == "keyword_create";
}

}  // namespace

std::optional<RuleOutcome> rule_sql(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (is_sql_create_with_target(type)) return sql_create_target(node);
  if (type == "object_reference" && is_unfinished_create_target(node)) {
    Node name = node.child_by_field_name("name");
    if (name.is_null()) name = child_of_type(node, {"identifier"});
    return declaration_outcome(candidate(name, TYPE));
  }
  if (type == "create_schema") {
    return declaration_outcome(candidate(child_of_type(node, {"identifier"}), TYPE));
  }
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_sql() { return {}; }

}  // namespace trevik::syntax::detail
