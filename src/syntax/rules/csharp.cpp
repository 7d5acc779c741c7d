// Declaration rule for C#: type declarations, callable members, block and
// file-scoped namespaces (the latter a header for the rest of the file),
// using aliases, and fields or locals bound to a lambda or anonymous method.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

// Values that make a variable declarator a function declaration.
bool is_cs_callable_value(std::string_view type) {
  return type_in(type, {"lambda_expression", "anonymous_method_expression"});
}

// A declarator whose value (its first child without a field name of a
// callable type) is a lambda or anonymous method. A parenthesised or cast
// lambda is not such a child.
std::optional<RuleOutcome> cs_callable_declarator(const Node& node) {
  const std::uint32_t count = node.child_count();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!node.field_name_for_child(i).empty()) continue;
    if (is_cs_callable_value(node.child(i).type())) return simple(node, "name", METHOD);
  }
  return std::nullopt;
}

}  // namespace

std::optional<RuleOutcome> rule_csharp(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (type_in(type, {"class_declaration", "struct_declaration", "enum_declaration", "interface_declaration",
                     "record_declaration", "delegate_declaration"})) {
    return simple(node, "name", TYPE);
  }
  if (type_in(type, {"method_declaration", "constructor_declaration", "destructor_declaration",
                     "local_function_statement"})) {
    return simple(node, "name", METHOD);
  }
  if (type == "namespace_declaration") return simple(node, "name", NAMESPACE);
  if (type == "file_scoped_namespace_declaration") {
    return header_outcome(candidate(node.child_by_field_name("name"), NAMESPACE));
  }
  if (type == "using_directive") return simple(node, "name", TERM);
  if (type == "variable_declarator") return cs_callable_declarator(node);
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_csharp() { return {}; }

}  // namespace trevik::syntax::detail
