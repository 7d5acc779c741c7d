// Declaration rule for JavaScript (also the fallback of the TypeScript rule).
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

bool is_js_callable_value(const Node& value) { return type_in(value.type(), JS_CALLABLE_VALUES); }

std::optional<RuleOutcome> rule_javascript(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (type == "class_declaration" || type == "class") return simple(node, "name", TYPE);
  if (type == "function_declaration" || type == "generator_function_declaration" ||
      type == "function_expression" || type == "generator_function" ||
      type == "method_definition") {
    return simple(node, "name", METHOD);
  }
  if (type == "variable_declarator") {
    const Node name = node.child_by_field_name("name");
    if (name.type() != "identifier") return std::nullopt;
    if (!is_js_callable_value(node.child_by_field_name("value"))) return std::nullopt;
    return declaration_outcome(candidate(name, METHOD));
  }
  if (type == "field_definition") {
    if (!is_js_callable_value(node.child_by_field_name("value"))) return std::nullopt;
    return simple(node, "property", METHOD);
  }
  if (type == "pair") {
    const Node key = node.child_by_field_name("key");
    if (key.type() != "property_identifier" && key.type() != "string") return std::nullopt;
    if (!is_js_callable_value(node.child_by_field_name("value"))) return std::nullopt;
    return declaration_outcome(candidate(key, METHOD));
  }
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_javascript() { return {{"export_statement", "declaration"}}; }

}  // namespace trevik::syntax::detail
