// Declaration rule for SQL: the objects that CREATE statements make (tables,
// views, materialized views, functions, types and schemas) are TYPE rows,
// named by the last part of their object reference. A schema qualifies
// nothing.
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

}  // namespace

std::optional<RuleOutcome> rule_sql(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (is_sql_create_with_target(type)) return sql_create_target(node);
  if (type == "create_schema") {
    return declaration_outcome(candidate(child_of_type(node, {"identifier"}), TYPE));
  }
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_sql() { return {}; }

}  // namespace trevik::syntax::detail
