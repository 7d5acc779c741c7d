// Declaration rule for TypeScript and TSX; node types it does not name go to
// the JavaScript rule.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

// Each branch returns at once, so a node type matched here never reaches rule_javascript, even
// when the branch gives no outcome.
std::optional<RuleOutcome> rule_typescript(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type_in(type, {"abstract_class_declaration", "interface_declaration", "type_alias_declaration",
                     "enum_declaration"})) {
    return simple(node, "name", TYPE);
  }
  if (type == "internal_module" || type == "module") return simple(node, "name", NAMESPACE);
  // Signatures have no body, so each overload of a function is a METHOD of its own.
  if (type_in(type, {"function_signature", "method_signature", "abstract_method_signature"})) {
    return simple(node, "name", METHOD);
  }
  if (type == "public_field_definition") {
    // A field counts as a METHOD only when its value is callable; any other field declares
    // nothing.
    if (!is_js_callable_value(node.child_by_field_name("value"))) return std::nullopt;
    return simple(node, "name", METHOD);
  }
  return rule_javascript(node, source);
}

std::vector<UnwrapRow> unwrap_rows_typescript() { return {{"export_statement", "declaration"}}; }

}  // namespace trevik::syntax::detail
