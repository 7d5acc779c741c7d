// Declaration rule for Kotlin: classes, objects, functions, companion objects,
// type aliases, properties bound to a lambda, and the package header.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

constexpr std::string_view KOTLIN_HEADER_NAME_TYPES[] = {"identifier", "qualified_identifier"};

// The initializer of a property: the grammar gives it no field, so it is the
// first child after the "=" token that is not a comment (a delegate after
// "by" is not a value).
Node property_value(const Node& property) {
  bool after_equals = false;
  for (const Node& child : property.children()) {
    if (after_equals) {
      if (!ts_node_is_extra(child.raw())) return child;
    } else if (!child.is_named() && child.type() == "=") {
      after_equals = true;
    }
  }
  return Node();
}

// A property is a function declaration when its single variable is bound to
// a lambda literal; destructuring declarations have no variable_declaration.
std::optional<RuleOutcome> property_rule(const Node& node) {
  const Node variable = child_of_type(node, {"variable_declaration"});
  const Node value = property_value(node);
  if (variable.is_null() || value.is_null() || value.type() != "lambda_literal") {
    return std::nullopt;
  }
  return declaration_outcome(candidate(child_of_type(variable, {"identifier"}), METHOD));
}

}  // namespace

std::optional<RuleOutcome> rule_kotlin(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (type_in(type, {"class_declaration", "object_declaration"})) {
    return simple(node, "name", TYPE);
  }
  if (type == "function_declaration") return simple(node, "name", METHOD);
  if (type == "companion_object") {
    // An unnamed companion adds nothing: its members belong to the class.
    if (auto outcome = simple(node, "name", TYPE)) return outcome;
    return empty_outcome();
  }
  // The alias name sits in the field called "type".
  if (type == "type_alias") return simple(node, "type", TYPE);
  if (type == "package_header") {
    return header_outcome(candidate(child_of_type(node, KOTLIN_HEADER_NAME_TYPES), NAMESPACE));
  }
  if (type == "property_declaration") return property_rule(node);
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_kotlin() { return {}; }

}  // namespace trevik::syntax::detail
