/*
 * Turns a syntax node into the outcome a language rule returns. A name node goes through
 * candidate, which rejects absent, error and missing nodes, then through declaration_outcome or
 * header_outcome, which pass that rejection on as std::nullopt. simple and function_binding run
 * this chain for the common shapes, so a rule can return their result directly.
 */
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

bool is_valid_identifier(const Node& node) {
  return !node.is_null() && node.type() != "ERROR" && !node.is_missing();
}

std::optional<DeclarationCandidate> candidate(const Node& identifier, DescriptorKind kind,
                                              std::string qualifier_prefix) {
  if (!is_valid_identifier(identifier)) return std::nullopt;
  return DeclarationCandidate{identifier, kind, std::move(qualifier_prefix)};
}

std::optional<RuleOutcome> simple(const Node& node, std::string_view field_name, DescriptorKind kind) {
  return declaration_outcome(candidate(node.child_by_field_name(field_name), kind));
}

std::optional<RuleOutcome> function_binding(const Node& node, std::string_view name_field,
                                            std::string_view value_field, std::string_view value_type) {
  const Node name = node.child_by_field_name(name_field);
  if (name.type() != "identifier" || node.child_by_field_name(value_field).type() != value_type) {
    return std::nullopt;
  }
  return declaration_outcome(candidate(name, METHOD));
}

std::string text(std::string_view source, const Node& node) {
  return slice_text(source, node.start_byte(), node.end_byte());
}

std::vector<Node> field_children(const Node& node, std::string_view field_name) {
  return node.children_by_field_name(field_name);
}

bool type_in(std::string_view type, std::initializer_list<std::string_view> types) {
  // The explicit template argument selects the header's template; a plain call would prefer this
  // non-template overload and recurse without end.
  return type_in<std::initializer_list<std::string_view>>(type, types);
}

Node child_of_type(const Node& node, std::initializer_list<std::string_view> types) {
  return child_of_type<std::initializer_list<std::string_view>>(node, types);
}

std::optional<RuleOutcome> declaration_outcome(std::optional<DeclarationCandidate> c) {
  if (!c) return std::nullopt;
  RuleOutcome outcome;
  outcome.candidates.push_back(std::move(*c));
  return outcome;
}

std::optional<RuleOutcome> header_outcome(std::optional<DeclarationCandidate> c) {
  auto outcome = declaration_outcome(std::move(c));
  // Only an existing outcome is flagged, so a rejected name stays std::nullopt instead of becoming
  // a header without a candidate.
  if (outcome) outcome->is_header = true;
  return outcome;
}

RuleOutcome extension_outcome(std::string qualifier_extension) {
  RuleOutcome outcome;
  outcome.qualifier_extension = std::move(qualifier_extension);
  return outcome;
}

// Differs from std::nullopt: the node counts as recognised, though it has no candidate and adds no
// qualifier.
RuleOutcome empty_outcome() { return RuleOutcome{}; }

}  // namespace trevik::syntax::detail
