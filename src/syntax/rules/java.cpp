// Declaration rule for Java: types, methods and constructors, the package
// header that qualifies the rest of the file, and module declarations.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

// A package name has no field of its own; annotations before it are skipped
// by type.
constexpr std::string_view JAVA_HEADER_NAME_TYPES[] = {"identifier", "scoped_identifier"};

}  // namespace

std::optional<RuleOutcome> rule_java(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (type_in(type, {"class_declaration", "interface_declaration", "enum_declaration", "record_declaration",
                     "annotation_type_declaration"})) {
    return simple(node, "name", TYPE);
  }
  if (type_in(type, {"method_declaration", "constructor_declaration", "compact_constructor_declaration",
                     "annotation_type_element_declaration"})) {
    return simple(node, "name", METHOD);
  }
  if (type == "package_declaration") {
    return header_outcome(candidate(child_of_type(node, JAVA_HEADER_NAME_TYPES), NAMESPACE));
  }
  if (type == "module_declaration") return simple(node, "name", NAMESPACE);
  return std::nullopt;
}

std::vector<std::string_view> rule_types_java() {
  return {"class_declaration",
          "interface_declaration",
          "enum_declaration",
          "record_declaration",
          "annotation_type_declaration",
          "method_declaration",
          "constructor_declaration",
          "compact_constructor_declaration",
          "annotation_type_element_declaration",
          "package_declaration",
          "module_declaration"};
}

std::vector<UnwrapRow> unwrap_rows_java() { return {}; }

}  // namespace trevik::syntax::detail
