// Declaration rule for Rust: structs, enums, unions, traits, type aliases,
// associated types, functions and signatures, modules, closures bound by a
// plain let, and impl blocks, which qualify their items by the implementing
// type (spelled as written) without declaring anything. The items in the
// body of an item macro (cfg_if!) are read as items (see item_macro).
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

// The bytes between the braces of a token tree written `{ ... }`, or none
// for one in other brackets.
std::optional<TSRange> inside_braces(const Node& tree) {
  const std::uint32_t count = tree.child_count();
  if (count < 2 || tree.child(0).type() != "{" || tree.child(count - 1).type() != "}") return std::nullopt;
  const Node open = tree.child(0);
  const Node close = tree.child(count - 1);
  return TSRange{open.end_point(), close.start_point(), open.end_byte(), close.start_byte()};
}

// A macro invoked where items stand (in a file, a module or an impl body)
// with braces: its body is read as items, which the grammar leaves as
// tokens. cfg_if! holds its items in the braces of each branch (if
// #[cfg(...)] { items } else { items }); any other such macro in its own
// braces (newtype_index! { pub struct Id { ... } }), where what reads as a
// declaration is taken and the rest, the macro's own syntax, is not.
std::optional<RuleOutcome> item_macro(const Node& node, std::string_view source) {
  const std::string_view parent = node.parent().type();
  if (parent != "source_file" && parent != "declaration_list") return std::nullopt;
  const Node body = node.child(node.child_count() - 1);
  if (body.type() != "token_tree" || !inside_braces(body)) return std::nullopt;
  Node name = node.child_by_field_name("macro");
  if (name.type() == "scoped_identifier") name = name.child_by_field_name("name");
  RuleOutcome outcome;
  if (is_valid_identifier(name) && text(source, name) == "cfg_if") {
    for (const Node& branch : body.children()) {
      if (branch.type() != "token_tree") continue;
      if (auto inside = inside_braces(branch)) outcome.items_in.push_back(*inside);
    }
  } else {
    outcome.items_in.push_back(*inside_braces(body));
  }
  return outcome;
}

}  // namespace

std::optional<RuleOutcome> rule_rust(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type_in(type,
              {"struct_item", "enum_item", "union_item", "trait_item", "type_item", "associated_type"})) {
    return simple(node, "name", TYPE);
  }
  if (type_in(type, {"function_item", "function_signature_item"})) {
    return simple(node, "name", METHOD);
  }
  // A module is never a header: one declared without a body qualifies nothing.
  if (type == "mod_item") return simple(node, "name", NAMESPACE);
  if (type == "impl_item") {
    const Node implementing = node.child_by_field_name("type");
    if (!is_valid_identifier(implementing)) return std::nullopt;
    return extension_outcome(text(source, implementing) + ".");
  }
  if (type == "let_declaration") return function_binding(node, "pattern", "value", "closure_expression");
  if (type == "macro_invocation") return item_macro(node, source);
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_rust() { return {}; }

}  // namespace trevik::syntax::detail
