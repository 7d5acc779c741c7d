// Declaration rule for Python.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

std::optional<RuleOutcome> rule_python(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (type == "class_definition") return simple(node, "name", TYPE);
  if (type == "function_definition") return simple(node, "name", METHOD);
  if (type == "type_alias_statement") {
    Node name = node.child_by_field_name("left");
    // The left side can be a "type" node around the name, so its first child becomes the
    // identifier and the selection covers that inner node.
    if (name.type() == "type" && name.child_count() > 0) name = name.child(0);
    return declaration_outcome(candidate(name, TYPE));
  }
  // `f = lambda x: x` gives a METHOD named f, while `obj.f = lambda x: x` gives nothing because
  // its target is not a plain identifier.
  if (type == "assignment") return function_binding(node, "left", "right", "lambda");
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_python() { return {{"decorated_definition", "definition"}}; }

}  // namespace trevik::syntax::detail
