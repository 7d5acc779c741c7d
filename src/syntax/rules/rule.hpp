// The contract between the declaration walk and the per-language rules, and
// the node helpers every rule shares.
//
// A rule is called for every node the walk visits (named, anonymous and error
// nodes alike) that has children, after wrapper unwrapping, with the whole
// file's bytes: a token declares nothing, since every name a rule takes is a
// node below the one it looks at. It
// returns std::nullopt for a node that declares nothing; otherwise an outcome:
//   - one candidate, not a header: one declaration; its children are walked
//     under "<qualified name>." with it as their parent;
//   - one candidate, is_header: one declaration that qualifies and parents the
//     later siblings of the same list; its own children are not walked;
//   - several candidates: as one, for the first; each further one is one more
//     declaration of the same node in the same scope (a typedef of several
//     names), which neither qualifies nor parents anything;
//   - no candidate: nothing emitted; children are walked under the current
//     prefix followed by qualifier_extension (which carries its own ".").
// A rule only looks at the node, its children, fields, parent and text.
//
// Each language has one file rules/<language>.cpp defining its rule function
// and its rows of the unwrap table; rules/dispatch.cpp assembles the tables.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/node.hpp"
#include "syntax/records.hpp"

namespace trevik::syntax::detail {

// The four kinds the rules produce.
inline constexpr DescriptorKind TYPE = DescriptorKind::TYPE;
inline constexpr DescriptorKind METHOD = DescriptorKind::METHOD;
inline constexpr DescriptorKind NAMESPACE = DescriptorKind::NAMESPACE;
inline constexpr DescriptorKind TERM = DescriptorKind::TERM;

// Where a name that is not one node ends, or where a declaration starts or
// ends apart from its node: a byte offset and its position.
struct NameEnd {
  std::uint32_t byte;
  TSPoint point;
};

// One declaration a node produces.
struct DeclarationCandidate {
  Node identifier;  // the declared identifier: its text is the name, its span the selection
  DescriptorKind kind;
  // Qualification belonging to this declaration alone, with its trailing "."
  // (a Go receiver type, a C++ out-of-line "N::"). Never creates a parent link.
  std::string qualifier_prefix;
  // When present, the name and selection run from the identifier's start to
  // here instead (a C++ conversion operator, `operator bool`, is no one node).
  std::optional<NameEnd> name_end;
  // When present, this declaration alone spans these bytes, where the node
  // holds several declarations one after another (C prototypes that the
  // grammar left in one error node).
  std::optional<std::pair<NameEnd, NameEnd>> own_span;
};

// What a recognised node contributes.
struct RuleOutcome {
  std::vector<DeclarationCandidate> candidates;  // the first one scopes what follows
  bool is_header = false;
  std::string qualifier_extension;  // for an outcome without candidates; ends in "."
  // When present, the declaration starts or ends here instead of at the
  // node's edges, and the node's descendants outside are walked in the scope
  // the node is in (a class body the grammar ran past its closing brace, a
  // function whose head the grammar took for the parameter declarations of
  // a macro call before it).
  std::optional<NameEnd> declaration_start;
  std::optional<NameEnd> declaration_end;
  // For an outcome without candidates: regions of the file's bytes that
  // hold items the grammar read as plain tokens (the body of a Rust item
  // macro such as cfg_if!). The walk parses them again, as items of the
  // tree's language, and walks what they declare in the node's scope,
  // instead of the node's children.
  std::vector<TSRange> items_in;
};

using Rule = std::optional<RuleOutcome> (*)(const Node& node, std::string_view source);

// A wrapper node type whose wrapped declaration sits in `field`.
struct UnwrapRow {
  std::string_view wrapper_type;
  std::string_view field;
};

// Node types a C++ template_declaration can wrap.
inline constexpr std::string_view CPP_TEMPLATE_INNER[] = {
    "class_specifier",  "function_definition", "declaration",    "alias_declaration",
    "struct_specifier", "union_specifier",     "enum_specifier",
};

// ---- node helpers ---------------------------------------------------------

// False for the absent node, an "ERROR" node or a missing node.
bool is_valid_identifier(const Node& node);
// A candidate when the identifier is valid, else none.
std::optional<DeclarationCandidate> candidate(const Node& identifier, DescriptorKind kind,
                                              std::string qualifier_prefix = "");
// The common shape: the name is the child in `field_name`.
std::optional<RuleOutcome> simple(const Node& node, std::string_view field_name, DescriptorKind kind);
// A plain name bound to a function value: when the child in `name_field` is
// an "identifier" and the child in `value_field` has type `value_type`, a
// METHOD named by the identifier; else none.
std::optional<RuleOutcome> function_binding(const Node& node, std::string_view name_field,
                                            std::string_view value_field, std::string_view value_type);
// Source text of the node (strict UTF-8; throws common::UnicodeDecodeError).
std::string text(std::string_view source, const Node& node);
// Every child whose field name is `field_name`, in order.
std::vector<Node> field_children(const Node& node, std::string_view field_name);
// Whether `type` is one of `types` (a list or an array of node type names).
template <class Types>
bool type_in(std::string_view type, const Types& types) {
  for (std::string_view t : types) {
    if (t == type) return true;
  }
  return false;
}
bool type_in(std::string_view type, std::initializer_list<std::string_view> types);
// First child (among all children) whose type is one of `types`, or absent.
template <class Types>
Node child_of_type(const Node& node, const Types& types) {
  for (const Node& child : node.children()) {
    if (type_in(child.type(), types)) return child;
  }
  return Node();
}
Node child_of_type(const Node& node, std::initializer_list<std::string_view> types);

// Outcome builders: a declaration (or header) outcome for a candidate, or none
// when there is no candidate; an outcome without candidates.
std::optional<RuleOutcome> declaration_outcome(std::optional<DeclarationCandidate> c);
std::optional<RuleOutcome> header_outcome(std::optional<DeclarationCandidate> c);
RuleOutcome extension_outcome(std::string qualifier_extension);
RuleOutcome empty_outcome();

// ---- tables ---------------------------------------------------------------

// The rule of a language, or null when it has none.
Rule rule_for(std::string_view language);
// The node types on which the rule of a language may answer anything but
// std::nullopt, or null when it names none (the walk then calls the rule on
// every node). A type left out of the list loses the declarations the rule
// finds on it.
const std::vector<std::string_view>* rule_types(std::string_view language);
// The unwrap rows of a language (empty for most).
const std::vector<UnwrapRow>& unwrap_rows(std::string_view language);
// The wrapped node of a wrapper, or absent when `node` is not a wrapper in
// this language (or the wrapper has no wrapped declaration).
Node unwrap(std::string_view language, const Node& node);
// The same with the language's rows looked up beforehand (`cpp_templates`:
// the language is "cpp").
Node unwrap(const std::vector<UnwrapRow>& rows, bool cpp_templates, const Node& node);

// The declaration walk with an explicit rule and unwrap rows (the walk of a
// language looks them up with rule_for / unwrap_rows / rule_types); with
// `types`, the rule is called only on nodes of those types.
std::vector<SyntaxSymbol> walk_declarations(Rule rule, const std::vector<UnwrapRow>& rows, bool cpp_templates,
                                            const Node& root, std::string_view source,
                                            std::string_view file_path, std::string_view file_hash,
                                            const std::vector<std::string_view>* types = nullptr);

// ---- per-language rules (one file each under rules/) ----------------------

// Value node types that make a JavaScript/TypeScript binding a function.
inline constexpr std::string_view JS_CALLABLE_VALUES[] = {"function_expression", "arrow_function",
                                                          "generator_function"};
bool is_js_callable_value(const Node& value);

std::optional<RuleOutcome> rule_python(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_javascript(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_typescript(const Node& node, std::string_view source);  // also tsx
std::optional<RuleOutcome> rule_java(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_kotlin(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_swift(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_go(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_ruby(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_rust(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_c(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_cpp(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_csharp(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_php(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_scala(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_bash(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_sql(const Node& node, std::string_view source);

std::vector<std::string_view> rule_types_java();
std::vector<std::string_view> rule_types_go();
std::vector<std::string_view> rule_types_c();
std::vector<std::string_view> rule_types_cpp();

std::vector<UnwrapRow> unwrap_rows_python();
std::vector<UnwrapRow> unwrap_rows_javascript();
std::vector<UnwrapRow> unwrap_rows_typescript();  // also tsx
std::vector<UnwrapRow> unwrap_rows_java();
std::vector<UnwrapRow> unwrap_rows_kotlin();
std::vector<UnwrapRow> unwrap_rows_swift();
std::vector<UnwrapRow> unwrap_rows_go();
std::vector<UnwrapRow> unwrap_rows_ruby();
std::vector<UnwrapRow> unwrap_rows_rust();
std::vector<UnwrapRow> unwrap_rows_c();
std::vector<UnwrapRow> unwrap_rows_cpp();
std::vector<UnwrapRow> unwrap_rows_csharp();
std::vector<UnwrapRow> unwrap_rows_php();
std::vector<UnwrapRow> unwrap_rows_scala();
std::vector<UnwrapRow> unwrap_rows_bash();
std::vector<UnwrapRow> unwrap_rows_sql();

}  // namespace trevik::syntax::detail
