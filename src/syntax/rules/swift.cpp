// Declaration rule for Swift: classes, structs, enums and actors (one node
// type told apart by its keyword), protocols, aliases, associated types,
// functions, properties bound to a closure, and extensions, which qualify
// their members by the extended type without declaring anything.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

constexpr std::string_view SWIFT_PROPERTY_NAME_TYPES[] = {"bound_identifier", "simple_identifier"};

std::optional<RuleOutcome> class_rule(const Node& node, std::string_view source) {
  const Node kind_node = node.child_by_field_name("declaration_kind");
  const std::string keyword = kind_node.is_null() ? std::string() : text(source, kind_node);
  Node name = node.child_by_field_name("name");
  // Of a dotted type (Outer.Inner) only the first identifier names it.
  if (!name.is_null() && name.type() == "user_type") {
    name = child_of_type(name, {"type_identifier"});
  }
  if (keyword == "extension") {
    if (!is_valid_identifier(name)) return std::nullopt;
    return extension_outcome(text(source, name) + ".");
  }
  return declaration_outcome(candidate(name, TYPE));
}

std::optional<RuleOutcome> property_rule(const Node& node) {
  Node name = node.child_by_field_name("name");
  const Node value = node.child_by_field_name("value");
  if (name.is_null() || value.is_null() || value.type() != "lambda_literal") {
    return std::nullopt;
  }
  if (name.type() == "pattern") {
    name = child_of_type(name, SWIFT_PROPERTY_NAME_TYPES);
    if (name.is_null()) return std::nullopt;
  } else if (!type_in(name.type(), SWIFT_PROPERTY_NAME_TYPES)) {
    const Node inner = child_of_type(name, SWIFT_PROPERTY_NAME_TYPES);
    if (!inner.is_null()) name = inner;
  }
  return declaration_outcome(candidate(name, METHOD));
}

}  // namespace

std::optional<RuleOutcome> rule_swift(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "class_declaration") return class_rule(node, source);
  if (type_in(type, {"protocol_declaration", "typealias_declaration", "associatedtype_declaration"})) {
    return simple(node, "name", TYPE);
  }
  if (type_in(type, {"function_declaration", "protocol_function_declaration"})) {
    return simple(node, "name", METHOD);
  }
  if (type == "property_declaration") return property_rule(node);
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_swift() { return {}; }

}  // namespace trevik::syntax::detail
