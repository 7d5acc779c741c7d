// Declaration rule for C, and the declarator walk it shares with C++.
#include "syntax/rules/c_family.hpp"

namespace trevik::syntax::detail {

namespace {

enum class WrapperKind { NONE, FUNCTION, VARIABLE };

// A calling-convention keyword (__cdecl, __stdcall, ...). The grammars put it
// among the declarators: inside the parentheses of a parenthesized
// declarator, and in C also under a declaration's `declarator` field. It is
// never the declarator itself.
bool is_call_modifier(const Node& node) { return node.type() == "ms_call_modifier"; }

// The declarator a function, pointer, array or reference wrapper applies to.
// A C++ reference declarator carries it as its last named child, without a
// field name (an error node may stand before it).
Node wrapped_declarator(const Node& wrapper) {
  Node inner = wrapper.child_by_field_name("declarator");
  if (!inner.is_null() || wrapper.type() != "reference_declarator") return inner;
  for (const Node& child : wrapper.children()) {
    if (child.is_named()) inner = child;
  }
  return inner;
}

// A declarator the grammar could not finish because an unknown word, most
// often a macro, follows its parameters: `size() const NOEXCEPT_MACRO {`
// parses as an error node holding `size() const`, then the macro as the
// declarator's name. When `leaf` is such a name, the function declarator the
// error node ends with; else absent.
Node function_before_macro(const Node& leaf) {
  if (!type_in(leaf.type(), {"identifier", "field_identifier"})) return Node();
  const Node error = leaf.previous_sibling();
  if (error.type() != "ERROR") return Node();
  Node last;
  for (const Node& child : error.children()) {
    if (child.is_named()) last = child;
  }
  return last.type() == "function_declarator" ? last : Node();
}

// Whether the `typedef` keyword of declaration `node` was taken into the
// node before it: a macro call without a semicolon (`DECLARE_THINGS(X)`
// then `typedef struct a_st A;`) makes the grammar read the keyword as the
// macro declaration's name and close it with a missing ";", or leaves it in
// an error node. Either way the node before ends in the word typedef.
bool follows_lost_typedef(const Node& node, std::string_view source) {
  Node before = node.previous_sibling();
  while (before.type() == "comment") before = before.previous_sibling();
  if (before.type() != "declaration" && before.type() != "ERROR") return false;
  for (std::uint32_t i = before.child_count(); i > 0; --i) {
    const Node last = before.child(i - 1);
    if (last.is_missing()) continue;
    return last.type() == "typedef" || (last.type() == "identifier" && text(source, last) == "typedef");
  }
  return false;
}

// The parameter list of a C++ conversion operator (`operator T*() const`),
// under its abstract declarators; absent when it has none.
Node conversion_parameters(const Node& operator_cast) {
  Node node = operator_cast.child_by_field_name("declarator");
  while (!node.is_null() && node.type() != "abstract_function_declarator") {
    Node inner = node.child_by_field_name("declarator");
    if (inner.is_null()) {
      for (const Node& child : node.children()) {
        if (child.is_named()) inner = child;
      }
    }
    node = inner;
  }
  return node.is_null() ? Node() : node.child_by_field_name("parameters");
}

// A conversion operator's name runs from `operator` up to its parameters,
// spaces before them left out.
std::optional<NameEnd> conversion_name_end(const Node& operator_cast, std::string_view source) {
  const Node parameters = conversion_parameters(operator_cast);
  if (parameters.is_null()) return std::nullopt;
  NameEnd end{parameters.start_byte(), parameters.start_point()};
  while (end.byte > operator_cast.start_byte() && end.point.column > 0 &&
         (source[end.byte - 1] == ' ' || source[end.byte - 1] == '\t')) {
    --end.byte;
    --end.point.column;
  }
  return end;
}

}  // namespace

std::optional<RuleOutcome> c_specifier_rule(const Node& node) {
  const Node name = node.child_by_field_name("name");
  if (!is_valid_identifier(name)) return std::nullopt;
  if (node.child_by_field_name("body").is_null()) {
    const Node parent = node.parent();
    if (!parent.is_null() && parent.type() == "declaration" &&
        !parent.child_by_field_name("declarator").is_null()) {
      return std::nullopt;
    }
  }
  return declaration_outcome(candidate(name, TYPE));
}

std::optional<RuleOutcome> c_declarator_owner_rule(const Node& node, std::string_view source) {
  // The first declarator decides. A typedef declares every name it lists (a
  // type and a pointer to it, say); of any other declaration of several
  // names only the first counts.
  const bool is_typedef = node.type() == "type_definition" ||
                          (node.type() == "declaration" && follows_lost_typedef(node, source));
  std::optional<RuleOutcome> outcome;
  for (const Node& child : field_children(node, "declarator")) {
    if (is_call_modifier(child)) continue;
    auto target = c_family_declarator_walk(child, source, is_typedef);
    if (!outcome) {
      if (!target) return std::nullopt;
      auto found = candidate(target->leaf, target->kind, std::move(target->prefix));
      if (found) found->name_end = target->name_end;
      outcome = declaration_outcome(std::move(found));
      if (!outcome || !is_typedef) return outcome;
    } else if (auto further =
                   target ? candidate(target->leaf, target->kind, std::move(target->prefix)) : std::nullopt) {
      outcome->candidates.push_back(std::move(*further));
    }
  }
  return outcome;
}

std::optional<DeclaratorTarget> c_family_declarator_walk(const Node& declarator, std::string_view source,
                                                         bool is_typedef) {
  Node node = declarator;
  WrapperKind last = WrapperKind::NONE;
  while (!node.is_null()) {
    const std::string_view type = node.type();
    if (type_in(type, C_TRANSPARENT_WRAPPERS)) {
      node = declarator_inner(node);
    } else if (type_in(type, C_FUNCTION_WRAPPERS)) {
      last = WrapperKind::FUNCTION;
      node = wrapped_declarator(node);
    } else if (type_in(type, C_VARIABLE_WRAPPERS)) {
      last = WrapperKind::VARIABLE;
      node = wrapped_declarator(node);
    } else if (Node function =
                   is_typedef || last == WrapperKind::FUNCTION ? Node() : function_before_macro(node);
               !function.is_null()) {
      node = function;  // the function declarator the macro cut off
    } else {
      break;
    }
  }
  if (node.is_null()) return std::nullopt;
  auto [leaf, prefix] = flatten_qualified_name(node, source);
  if (!is_valid_identifier(leaf)) return std::nullopt;
  if (is_typedef) return DeclaratorTarget{leaf, std::move(prefix), TYPE, std::nullopt};
  if (leaf.type() == "operator_cast") {
    auto name_end = conversion_name_end(leaf, source);
    if (!name_end) return std::nullopt;
    return DeclaratorTarget{leaf, std::move(prefix), METHOD, name_end};
  }
  if (last == WrapperKind::FUNCTION) return DeclaratorTarget{leaf, std::move(prefix), METHOD, std::nullopt};
  return std::nullopt;
}

Node declarator_inner(const Node& node) {
  const Node inner = node.child_by_field_name("declarator");
  if (!inner.is_null()) return inner;
  for (const Node& child : node.children()) {
    if (child.type() != "(" && child.type() != ")" && !is_call_modifier(child)) return child;
  }
  return Node();
}

std::optional<RuleOutcome> cpp_specifier_rule(const Node& node, std::string_view source) {
  const auto outcome = c_specifier_rule(node);
  if (!outcome) return outcome;
  auto [leaf, prefix] = flatten_qualified_name(outcome->candidates.front().identifier, source);
  if (leaf.type() == "template_type") leaf = leaf.child_by_field_name("name");
  return declaration_outcome(candidate(leaf, TYPE, std::move(prefix)));
}

std::pair<Node, std::string> flatten_qualified_name(const Node& node, std::string_view source) {
  Node current = node;
  std::string prefix;
  while (!current.is_null() && type_in(current.type(), QUALIFIED_LEAF_TYPES)) {
    const Node scope = current.child_by_field_name("scope");
    const Node name = current.child_by_field_name("name");
    if (scope.is_null() || name.is_null()) break;
    prefix += text(source, scope);
    prefix += '.';
    current = name;
  }
  return {current, std::move(prefix)};
}

std::optional<RuleOutcome> rule_c(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type_in(type, C_SPECIFIER_TYPES)) return c_specifier_rule(node);
  if (type_in(type, C_DECLARATOR_OWNERS)) return c_declarator_owner_rule(node, source);
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_c() { return {}; }

}  // namespace trevik::syntax::detail
