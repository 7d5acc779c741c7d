// Declaration rule for Scala: classes, traits, objects, type definitions,
// package objects, methods, vals bound to a lambda, and package clauses
// (a header without braces, a declaration with a body).
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

std::optional<RuleOutcome> rule_scala(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (type_in(type, {"class_definition", "trait_definition", "object_definition", "type_definition",
                     "package_object"})) {
    return simple(node, "name", TYPE);
  }
  if (type_in(type, {"function_definition", "function_declaration"})) {
    return simple(node, "name", METHOD);
  }
  if (type == "package_clause") {
    auto c = candidate(node.child_by_field_name("name"), NAMESPACE);
    if (node.child_by_field_name("body").is_null()) return header_outcome(std::move(c));
    return declaration_outcome(std::move(c));
  }
  if (type == "val_definition") return function_binding(node, "pattern", "value", "lambda_expression");
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_scala() { return {}; }

}  // namespace trevik::syntax::detail
