// Declaration rule for C++: the C rules (with classes and member
// declarations added) plus namespaces, namespace aliases and alias
// declarations. Templates are looked through by the walk.
#include "syntax/rules/c_family.hpp"

namespace trevik::syntax::detail {

std::optional<RuleOutcome> rule_cpp(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type_in(type, C_SPECIFIER_TYPES) || type == "class_specifier") {
    return cpp_specifier_rule(node, source);
  }
  if (type == "declaration" && (is_object_read_as_function(node, source) || is_assignment_read_as_declaration(node)))
    return std::nullopt;
  if (type_in(type, CPP_DECLARATOR_OWNERS)) return c_declarator_owner_rule(node, source);
  if (type == "namespace_definition") {
    // An unnamed (or broken) namespace emits nothing and is transparent.
    auto found = candidate(node.child_by_field_name("name"), NAMESPACE);
    if (!found) return empty_outcome();
    return declaration_outcome(std::move(found));
  }
  if (type == "namespace_alias_definition") return simple(node, "name", NAMESPACE);
  if (type == "alias_declaration") return simple(node, "name", TYPE);
  return std::nullopt;
}

std::vector<std::string_view> rule_types_cpp() {
  std::vector<std::string_view> types(std::begin(C_SPECIFIER_TYPES), std::end(C_SPECIFIER_TYPES));
  types.insert(types.end(), std::begin(CPP_DECLARATOR_OWNERS), std::end(CPP_DECLARATOR_OWNERS));
  types.insert(types.end(), {"class_specifier", "namespace_definition", "namespace_alias_definition",
                             "alias_declaration"});
  return types;
}

std::vector<UnwrapRow> unwrap_rows_cpp() { return {}; }

}  // namespace trevik::syntax::detail
