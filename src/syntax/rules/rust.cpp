// Declaration rule for Rust: structs, enums, unions, traits, type aliases,
// associated types, functions and signatures, modules, closures bound by a
// plain let, and impl blocks, which qualify their items by the implementing
// type (spelled as written) without declaring anything.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

std::optional<RuleOutcome> rule_rust(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type_in(type,
              {"struct_item", "enum_item", "union_item", "trait_item", "type_item", "associated_type"})) {
    return simple(node, "name", TYPE);
  }
  if (type_in(type, {"function_item", "function_signature_item"})) {
    return simple(node, "name", METHOD);
  }
  // A module is never a header: one declared without a body qualifies nothing.
  if (type == "mod_item") return simple(node, "name", NAMESPACE);
  if (type == "impl_item") {
    const Node implementing = node.child_by_field_name("type");
    if (!is_valid_identifier(implementing)) return std::nullopt;
    return extension_outcome(text(source, implementing) + ".");
  }
  if (type == "let_declaration") return function_binding(node, "pattern", "value", "closure_expression");
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_rust() { return {}; }

}  // namespace trevik::syntax::detail
