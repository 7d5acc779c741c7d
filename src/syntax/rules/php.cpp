// Declaration rule for PHP: classes, interfaces, traits and enums, functions
// and methods, namespaces (the statement form without braces qualifies the
// declarations after it) and closures assigned to a plain variable or to a
// property of `$this`, of the class at hand or of a named class.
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

// `$name = function () {...}` or `$name = fn () => ...`, named without the
// "$"; the same assigned to a property of the object or class at hand
// (`$this->name`, `self::$name`, `static::$name`, `parent::$name`) or of a
// class named in the source (`Foo::$name`, qualified "Foo.").
std::optional<RuleOutcome> php_closure_assignment(const Node& node, std::string_view source) {
  const Node left = node.child_by_field_name("left");
  const Node right = node.child_by_field_name("right");
  if (right.is_null() || !is_php_callable_value(right.type())) return std::nullopt;
  const std::string_view target = left.type();
  if (target == "variable_name") return declaration_outcome(candidate(child_of_type(left, {"name"}), METHOD));
  if (target == "member_access_expression") {
    const Node object = left.child_by_field_name("object");
    if (object.type() != "variable_name" || text(source, object) != "$this") return std::nullopt;
    const Node name = left.child_by_field_name("name");
    if (name.type() != "name") return std::nullopt;
    return declaration_outcome(candidate(name, METHOD));
  }
  if (target != "scoped_property_access_expression") return std::nullopt;
  const Node scope = left.child_by_field_name("scope");
  std::string prefix;
  if (scope.type() == "name") {
    prefix = text(source, scope) + ".";
  } else if (scope.type() != "relative_scope") {
    return std::nullopt;
  }
  const Node property = left.child_by_field_name("name");
  if (property.type() != "variable_name") return std::nullopt;
  return declaration_outcome(candidate(child_of_type(property, {"name"}), METHOD, std::move(prefix)));
}

}  // namespace

std::optional<RuleOutcome> rule_php(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type_in(type,
              {"class_declaration", "interface_declaration", "trait_declaration", "enum_declaration"})) {
    return simple(node, "name", TYPE);
  }
  if (type == "function_definition" || type == "method_declaration") {
    return simple(node, "name", METHOD);
  }
  if (type == "namespace_definition") return php_namespace(node);
  if (type == "assignment_expression") return php_closure_assignment(node, source);
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_php() { return {}; }

}  // namespace trevik::syntax::detail
