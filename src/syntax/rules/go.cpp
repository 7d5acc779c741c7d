// Declaration rule for Go: the package clause (a header for the whole file),
// types, functions, methods qualified by their receiver type, interface
// methods, and function literals bound to a single new name.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

// "T." for a receiver of type T or *T; empty for any other receiver
// (an instantiated generic type, a missing or broken receiver).
std::string receiver_prefix(const Node& method, std::string_view source) {
  const Node receiver = method.child_by_field_name("receiver");
  if (receiver.is_null()) return {};
  const Node parameter = child_of_type(receiver, {"parameter_declaration"});
  if (parameter.is_null()) return {};
  Node type = parameter.child_by_field_name("type");
  if (type.is_null()) return {};
  if (type.type() == "pointer_type") {
    type = child_of_type(type, {"type_identifier"});
    if (type.is_null()) return {};
  }
  if (type.type() != "type_identifier") return {};
  return text(source, type) + ".";
}

std::optional<RuleOutcome> method_rule(const Node& node, std::string_view source) {
  const Node name = node.child_by_field_name("name");
  if (!is_valid_identifier(name)) return std::nullopt;
  return declaration_outcome(candidate(name, METHOD, receiver_prefix(node, source)));
}

// The single child of an expression list (anonymous children count), or
// absent when the list is missing, of another type or holds more than one.
Node only_element(const Node& list) {
  if (list.is_null() || list.type() != "expression_list" || list.child_count() != 1) {
    return Node();
  }
  return list.child(0);
}

std::optional<RuleOutcome> var_spec_rule(const Node& node) {
  const std::vector<Node> names = field_children(node, "name");
  if (names.size() != 1 || names.front().type() != "identifier") return std::nullopt;
  const Node value = only_element(node.child_by_field_name("value"));
  if (value.is_null() || value.type() != "func_literal") return std::nullopt;
  return declaration_outcome(candidate(names.front(), METHOD));
}

std::optional<RuleOutcome> short_var_rule(const Node& node) {
  const Node name = only_element(node.child_by_field_name("left"));
  if (name.is_null() || name.type() != "identifier") return std::nullopt;
  const Node value = only_element(node.child_by_field_name("right"));
  if (value.is_null() || value.type() != "func_literal") return std::nullopt;
  return declaration_outcome(candidate(name, METHOD));
}

}  // namespace

std::optional<RuleOutcome> rule_go(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "package_clause") {
    return header_outcome(candidate(child_of_type(node, {"package_identifier"}), NAMESPACE));
  }
  if (type_in(type, {"type_spec", "type_alias"})) return simple(node, "name", TYPE);
  if (type_in(type, {"function_declaration", "method_elem"})) {
    return simple(node, "name", METHOD);
  }
  if (type == "method_declaration") return method_rule(node, source);
  if (type == "var_spec") return var_spec_rule(node);
  if (type == "short_var_declaration") return short_var_rule(node);
  return std::nullopt;
}

std::vector<std::string_view> rule_types_go() {
  return {"package_clause",     "type_spec",   "type_alias", "function_declaration", "method_elem",
          "method_declaration", "var_spec",    "short_var_declaration"};
}

std::vector<UnwrapRow> unwrap_rows_go() { return {}; }

}  // namespace trevik::syntax::detail
