// Declaration rule for PHP: classes, interfaces, traits and enums, functions
// and methods, namespaces (the statement form without braces qualifies the
// declarations after it) and closures assigned to a plain variable.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

// Values that make a variable assignment a function declaration.
bool is_php_callable_value(std::string_view type) {
  return type_in(type, {"anonymous_function", "arrow_function"});
}

// Named by the first segment of the namespace name. With a body the namespace
// encloses its declarations; without one it is a header for the rest of the
// sibling list.
std::optional<RuleOutcome> php_namespace(const Node& node) {
  const Node name = node.child_by_field_name("name");
  if (!is_valid_identifier(name)) return std::nullopt;
  Node identifier = child_of_type(name, {"name"});
  if (identifier.is_null()) identifier = name;
  auto found = candidate(identifier, NAMESPACE);
  if (!node.child_by_field_name("body").is_null()) return declaration_outcome(std::move(found));
  return header_outcome(std::move(found));
}

// `$name = function () {...}` or `$name = fn () => ...`, named without the "$".
std::optional<RuleOutcome> php_closure_assignment(const Node& node) {
  const Node left = node.child_by_field_name("left");
  const Node right = node.child_by_field_name("right");
  if (left.is_null() || left.type() != "variable_name") return std::nullopt;
  if (right.is_null() || !is_php_callable_value(right.type())) return std::nullopt;
  return declaration_outcome(candidate(child_of_type(left, {"name"}), METHOD));
}

}  // namespace

std::optional<RuleOutcome> rule_php(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (type_in(type, {"class_declaration", "interface_declaration", "trait_declaration",
                     "enum_declaration"})) {
    return simple(node, "name", TYPE);
  }
  if (type == "function_definition" || type == "method_declaration") {
    return simple(node, "name", METHOD);
  }
  if (type == "namespace_definition") return php_namespace(node);
  if (type == "assignment_expression") return php_closure_assignment(node);
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_php() { return {}; }

}  // namespace trevik::syntax::detail
