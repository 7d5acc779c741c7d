// Declaration rule for JavaScript (also the fallback of the TypeScript rule):
// classes, functions, methods, and functions bound to a name, to an object
// literal's key or, through an assignment, to a name or a property
// (`Foo.prototype.bar = function () {}`, qualified by the dotted names before
// the property).
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

bool is_js_callable_value(const Node& value) { return type_in(value.type(), JS_CALLABLE_VALUES); }

namespace {

// The dotted spelling of an assignment target's object, each name followed by
// "." ("Foo.prototype." for Foo.prototype.bar); `this` adds nothing. False
// for anything but names, `this` and property accesses by name (a call, a
// subscript, a parenthesised expression).
bool dotted_prefix(const Node& object, std::string_view source, std::string& prefix) {
  const std::string_view type = object.type();
  if (type == "this") return true;
  if (type == "identifier") {
    prefix += text(source, object);
    prefix += '.';
    return true;
  }
  if (type != "member_expression") return false;
  const Node property = object.child_by_field_name("property");
  if (property.type() != "property_identifier") return false;
  if (!dotted_prefix(object.child_by_field_name("object"), source, prefix)) return false;
  prefix += text(source, property);
  prefix += '.';
  return true;
}

// `a.b.c = function () {...}` (or an arrow or generator function): a METHOD
// named by the last property, qualified by the names before it; `f =
// function () {...}`: a METHOD named f.
std::optional<RuleOutcome> function_assignment(const Node& node, std::string_view source) {
  const Node left = node.child_by_field_name("left");
  if (!is_js_callable_value(node.child_by_field_name("right"))) return std::nullopt;
  if (left.type() == "identifier") return declaration_outcome(candidate(left, METHOD));
  if (left.type() != "member_expression") return std::nullopt;
  const Node property = left.child_by_field_name("property");
  if (!type_in(property.type(), {"property_identifier", "private_property_identifier"})) return std::nullopt;
  std::string prefix;
  if (!dotted_prefix(left.child_by_field_name("object"), source, prefix)) return std::nullopt;
  return declaration_outcome(candidate(property, METHOD, std::move(prefix)));
}

}  // namespace

std::optional<RuleOutcome> rule_javascript(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "class_declaration" || type == "class") return simple(node, "name", TYPE);
  if (type == "function_declaration" || type == "generator_function_declaration" ||
      type == "function_expression" || type == "generator_function" || type == "method_definition") {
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
  if (type == "assignment_expression") return function_assignment(node, source);
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_javascript() { return {{"export_statement", "declaration"}}; }

}  // namespace trevik::syntax::detail
