// Declaration rule for Ruby: classes and modules (a scoped name A::B keeps its
// scope as qualification), methods, method aliases and stabby lambdas bound to
// a local name. A singleton class block (class << self) is transparent.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

// A class or module: the name may be a scope resolution, whose scope text
// (verbatim, "::" included) becomes the qualifier prefix of the last segment.
std::optional<RuleOutcome> ruby_class(const Node& node, std::string_view source) {
  const Node name = node.child_by_field_name("name");
  if (!name.is_null() && name.type() == "scope_resolution") {
    const Node scope = name.child_by_field_name("scope");
    std::string prefix;
    if (!scope.is_null()) prefix = text(source, scope) + ".";
    return declaration_outcome(candidate(name.child_by_field_name("name"), TYPE, std::move(prefix)));
  }
  return declaration_outcome(candidate(name, TYPE));
}

}  // namespace

std::optional<RuleOutcome> rule_ruby(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "class" || type == "module") return ruby_class(node, source);
  if (type == "method" || type == "singleton_method" || type == "alias") {
    return simple(node, "name", METHOD);
  }
  if (type == "singleton_class") return empty_outcome();
  if (type == "assignment") return function_binding(node, "left", "right", "lambda");
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_ruby() { return {}; }

}  // namespace trevik::syntax::detail
