// Declaration rule for C, and the declarator walk it shares with C++.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/rules/c_family.hpp"

namespace trevik::syntax::detail {

namespace {

enum class WrapperKind { NONE, FUNCTION, VARIABLE };

// A calling-convention keyword (__cdecl, __stdcall, ...). The grammars put it
// among the declarators: inside the parentheses of a parenthesized
// declarator, and in C also under a declaration's `declarator` field. It is
// never the declarator itself.
bool is_call_modifier(const Node& node) { return node.type() == "ms_call_modifier"; }

// Words that C and C++ alike reserve for statements and operators, which
// no declaration of either is named by. Where a brace that a preprocessor
// branch leaves unmatched closes a member function early, the grammar reads
// the statements after it (`for (...) {`, `switch (c) {`) as member
// functions named by their keyword.
constexpr std::array<std::string_view, 18> STATEMENT_WORDS = {
    "if",     "else",    "for",           "while",          "do",         "switch",
    "case",   "default", "return",        "break",          "continue",   "goto",
    "sizeof", "alignof", "static_assert", "_Static_assert", "_Alignof",   "__typeof__"};

// Whether `leaf` can name a declaration: a valid node whose text is not a
// word of STATEMENT_WORDS.
bool is_declared_name(const Node& leaf, std::string_view source) {
  if (!is_valid_identifier(leaf)) return false;
  const std::string name = text(source, leaf);
  return std::find(STATEMENT_WORDS.begin(), STATEMENT_WORDS.end(), name) == STATEMENT_WORDS.end();
}

// Where a name that runs up to `parameters` ends: their start, spaces and
// tabs before them left out, not before `floor`.
NameEnd end_before(const Node& parameters, std::uint32_t floor, std::string_view source) {
  NameEnd end{parameters.start_byte(), parameters.start_point()};
  while (end.byte > floor && end.point.column > 0 &&
         (source[end.byte - 1] == ' ' || source[end.byte - 1] == '\t')) {
    --end.byte;
    --end.point.column;
  }
  return end;
}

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

// The name of a function whose return type a macro follows
// (`void attribute_hidden f (int a)`, `int *\nweak_function\ng (void)`): the
// grammar reads the macro as the function's name and leaves the real name,
// the last word before the parameters, in an error node between the two.
// That name, or absent when the function declarator has no such shape.
Node name_after_macro(const Node& function) {
  const Node declared = function.child_by_field_name("declarator");
  const Node parameters = function.child_by_field_name("parameters");
  if (declared.type() != "identifier" || parameters.is_null()) return Node();
  const Node error = parameters.previous_sibling();
  if (error.type() != "ERROR" || error.previous_sibling() != declared || error.child_count() == 0) {
    return Node();
  }
  for (const Node& child : error.children()) {
    if (child.type() != "identifier") return Node();
  }
  return error.child(error.child_count() - 1);
}

// The name of a function whose attribute stands after the `*` of its
// return type (`void *__attribute__ ((noreturn)) run (void *arg)`): the
// grammar reads `__attribute__` as the function's name, the attribute's
// arguments as its parameters, and the real name and parameters as a call
// after them. That name, or absent when the function declarator has no such
// shape.
Node name_after_attribute(const Node& function, std::string_view source) {
  const Node declared = function.child_by_field_name("declarator");
  if (declared.type() != "identifier" || !type_in(text(source, declared), {"__attribute__", "__attribute"})) {
    return Node();
  }
  const Node call = function.child(function.child_count() - 1);
  const Node name = call.type() == "call_expression" ? call.child_by_field_name("function") : Node();
  return name.type() == "identifier" ? name : Node();
}

Node name_in_macro_parameters(const Node& parameters);

// Whether `word` is spelled as C macros are: upper-case letters and no
// lower-case ones (__REDIRECT, __NTH).
bool reads_as_macro_name(std::string_view word) {
  return std::none_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
         std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The name of a function that a macro wraps with its parameters
// (`__NTH (atoi (const char *p))`) or names as its first argument
// (`__REDIRECT (fgetpos, (FILE *s, fpos_t *p), fgetpos64)`): the grammar
// reads the macro as the function's name and the real name and parameters
// as its first parameter, a type named by the real name with a parameter
// list after it (or, after a comma, a parameter of no type that is a
// parameter list). That name, when the macro's name has no lower-case
// letter; else absent.
Node name_in_macro_arguments(const Node& function, std::string_view source) {
  const Node macro = function.child_by_field_name("declarator");
  const Node parameters = function.child_by_field_name("parameters");
  if (macro.type() != "identifier" || parameters.is_null()) return Node();
  if (!reads_as_macro_name(text(source, macro))) return Node();
  return name_in_macro_parameters(parameters);
}

// The name that the parameters of a macro read as a function's give it
// (see name_in_macro_arguments), else absent.
Node name_in_macro_parameters(const Node& parameters) {
  std::vector<Node> listed;
  for (const Node& child : parameters.children()) {
    if (child.type() == "parameter_declaration") listed.push_back(child);
  }
  if (listed.empty()) return Node();
  const Node name = listed[0].child_by_field_name("type");
  if (name.type() != "type_identifier" || name.is_missing()) return Node();
  const auto parameter_list = [](const Node& parameter) {
    return parameter.child_by_field_name("declarator").type() == "abstract_function_declarator";
  };
  // The parameters follow the name, or, after a comma, stand as a parameter
  // of their own with no type (`tmpfile, (void)`).
  if (parameter_list(listed[0])) return name;
  if (!listed[0].child_by_field_name("declarator").is_null() || listed.size() < 2 || !parameter_list(listed[1]) ||
      !listed[1].child_by_field_name("type").is_missing()) {
    return Node();
  }
  return name;
}

// A declarator the grammar could not finish because an unknown word, most
// often a macro, follows its parameters: `size() const NOEXCEPT_MACRO {`
// parses as an error node holding `size() const`, then the macro as the
// declarator's name (`add() LOCKS_M(mu) {`: the macro call as a function
// declarator, or as an object initialised with arguments). When `leaf` is
// such a name or call (comments between the two passed over), the function
// declarator the error node ends with; else absent.
Node function_before_macro(const Node& leaf) {
  if (!type_in(leaf.type(), {"identifier", "field_identifier", "function_declarator", "init_declarator"})) {
    return Node();
  }
  if (leaf.type() == "init_declarator" && leaf.child_by_field_name("value").type() != "argument_list") {
    return Node();
  }
  Node error = leaf.previous_sibling();
  while (error.type() == "comment") error = error.previous_sibling();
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

// Whether the `typedef` keyword of declaration `node` was read as the name
// of its type: after a label (`public:`) where the grammar took a class
// body for a function's (a macro before the class), `typedef T name;` is a
// declaration whose type starts with the word typedef.
bool typedef_read_as_type(const Node& node, std::string_view source) {
  Node first = node.child_by_field_name("type");
  while (first.child_count() > 0) first = first.child(0);
  return first.type() == "type_identifier" && text(source, first) == "typedef";
}

// The name of such a typedef the grammar left in an error node after the
// declarator (`typedef int T;` reads int as the declarator), or absent.
Node typedef_name_in_trailing_error(const Node& node) {
  std::uint32_t i = node.child_count();
  while (i > 0 && node.child(i - 1).type() == ";") --i;
  if (i == 0 || node.child(i - 1).type() != "ERROR") return Node();
  const Node error = node.child(i - 1);
  const Node last = error.child_count() == 0 ? Node() : error.child(error.child_count() - 1);
  return last.type() == "identifier" ? last : Node();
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
  return end_before(parameters, operator_cast.start_byte(), source);
}

// Whether `node` is a class key the grammar read as a word or a keyword.
bool is_class_key(const Node& node, std::string_view source) {
  if (type_in(node.type(), {"class", "struct", "union"})) return true;
  if (node.type() != "identifier") return false;
  const std::string word = text(source, node);
  return word == "class" || word == "struct" || word == "union";
}

// The node just before a function definition's body, comments passed over.
Node before_body(const Node& body) {
  Node before = body.previous_sibling();
  while (before.type() == "comment") before = before.previous_sibling();
  return before;
}

// A class whose head the grammar could not read as one, so that it took the
// class for a function definition with the class body as the function's:
//   - an export macro between the key and the name (`class API_M Name {`)
//     gives a bodiless class specifier named by the macro as the type and
//     the class name as the declarator, or, where a base clause follows
//     (`class API_M Name : public ns::Base {`), may read the base as the
//     declarator, with the class name and the ":" in an error node before
//     it;
//   - a macro line before a template or a class (`BEGIN_NS_MACRO` then
//     `template <class T> struct Name {`) leaves the key and the name in an
//     error node right before the body.
// The class name, or absent for any other definition.
Node misparsed_class_name(const Node& definition, std::string_view source) {
  const Node body = definition.child_by_field_name("body");
  if (body.type() != "compound_statement") return Node();
  const Node type = definition.child_by_field_name("type");
  if (type_in(type.type(), {"class_specifier", "struct_specifier", "union_specifier"}) &&
      type.child_by_field_name("body").is_null()) {
    const Node declarator = definition.child_by_field_name("declarator");
    // The name and the ":" of a base clause before the declarator: the
    // declarator is the base.
    if (const Node head = declarator.previous_sibling();
        head.type() == "ERROR" && head.child_count() >= 2 && head.child(1).type() == ":") {
      return head.child(0).type() == "identifier" ? head.child(0) : Node();
    }
    Node name = declarator;
    if (name.type() == "template_function") name = name.child_by_field_name("name");
    return name.type() == "identifier" ? name : Node();
  }
  // A macro line before a struct, union or enum (`__BEGIN_DECLS` then
  // `struct aliasent {`): the key alone in an error node, then the name as
  // the declarator, which no function is named by without parameters.
  if (const Node declarator = definition.child_by_field_name("declarator"); declarator.type() == "identifier") {
    const Node key = declarator.previous_sibling();
    const Node word = key.type() == "ERROR" && key.child_count() > 0 ? key.child(key.child_count() - 1) : Node();
    const bool is_key = is_class_key(word, source) || (word.type() == "identifier" && text(source, word) == "enum");
    if (is_key) return declarator;
  }
  const Node error = before_body(body);
  if (error.type() != "ERROR") return Node();
  const std::uint32_t count = error.child_count();
  if (count < 2) return Node();
  const Node name = error.child(count - 1);
  return name.type() == "identifier" && is_class_key(error.child(count - 2), source) ? name : Node();
}

// Where the class body of such a misread definition ends, when the grammar
// ran the body past its closing brace: read as a function's block, the
// members (`explicit E(const R& r) : Base(r) {}`, `T& operator=(const T&) =
// delete;`) can keep the block open up to the close of the namespace around
// the class, so that the class took in every declaration after it. The
// body's braces are counted as tokens, so none in a string or a comment
// counts; none when the body closes where its braces do, or never does.
std::optional<NameEnd> end_of_misread_body(const Node& definition) {
  const Node body = definition.child_by_field_name("body");
  if (body.is_null()) return std::nullopt;
  std::vector<Node> pending{body};
  std::vector<Node> children;
  long depth = 0;
  while (!pending.empty()) {
    const Node node = pending.back();
    pending.pop_back();
    if (node.child_count() > 0) {
      node.children_into(children);
      pending.insert(pending.end(), children.rbegin(), children.rend());
      continue;
    }
    if (node.is_missing() || node.is_named()) continue;
    if (node.type() == "{") {
      ++depth;
    } else if (node.type() == "}" && --depth == 0) {
      if (node.end_byte() >= definition.end_byte()) return std::nullopt;
      return NameEnd{node.end_byte(), node.end_point()};
    }
  }
  return std::nullopt;
}

// Whether the last child of `node` is a ";" the parser had to invent.
bool ends_in_missing_semicolon(const Node& node) {
  const std::uint32_t count = node.child_count();
  return count > 0 && node.child(count - 1).is_missing() && node.child(count - 1).type() == ";";
}

// A macro call after a function's parameters (`void f() LOCKS_EXCLUDED(m) {`)
// ends the declaration before it with an invented ";" and reads the macro
// call as a function of its own, without a type, on the same line. Whether
// `node` is that macro call.
bool is_macro_after_parameters(const Node& node) {
  if (!type_in(node.type(), {"function_definition", "declaration"}) ||
      !node.child_by_field_name("type").is_null()) {
    return false;
  }
  const Node before = node.previous_sibling();
  return type_in(before.type(), {"declaration", "field_declaration"}) && ends_in_missing_semicolon(before) &&
         before.end_point().row == node.start_point().row;
}

// The function a macro after its parameters cut off, when the grammar read
// it as an object initialised with an empty argument list
// (`void S::f() MACRO(m) {`): its name, else absent.
Node function_before_macro_call(const Node& declaration) {
  if (!ends_in_missing_semicolon(declaration) || !is_macro_after_parameters(declaration.next_sibling())) {
    return Node();
  }
  const Node declarator = declaration.child_by_field_name("declarator");
  if (declarator.type() != "init_declarator" ||
      declarator.child_by_field_name("value").type() != "argument_list" ||
      declarator.child_by_field_name("value").child_count() != 2) {  // "(" and ")" alone
    return Node();
  }
  return declarator.child_by_field_name("declarator");
}

// A function of no parameters whose return type a macro follows
// (`void attribute_m` then `name (void) {`, or `FILE *` then `attribute_m`):
// the grammar ends a declaration of the macro (or a product of the type name
// and the macro) before the name with an invented ";" and reads the
// definition as one of `(void)` returning `name`. The function's name, else
// absent.
Node function_named_by_type(const Node& definition, std::string_view source) {
  const Node declarator = definition.child_by_field_name("declarator");
  const Node type = definition.child_by_field_name("type");
  if (definition.type() != "function_definition" || declarator.type() != "parenthesized_declarator" ||
      type.type() != "type_identifier") {
    return Node();
  }
  const Node inner = declarator_inner(declarator);
  if (inner.type() != "identifier" || text(source, inner) != "void") return Node();
  const Node before = definition.previous_sibling();
  return type_in(before.type(), {"declaration", "expression_statement"}) && ends_in_missing_semicolon(before)
             ? type
             : Node();
}

// A class with an empty or brace-initialiser-like body after a macro line
// (`BEGIN_NS_MACRO` then `struct tag { };`): the grammar reads a declaration
// typed by the macro, the key alone in an error node, and the class as an
// object initialised by its body. The class name, else absent.
Node misparsed_empty_class_name(const Node& declaration, std::string_view source) {
  const Node declarator = declaration.child_by_field_name("declarator");
  if (declarator.type() != "init_declarator" ||
      declarator.child_by_field_name("value").type() != "initializer_list") {
    return Node();
  }
  const Node inner = declarator.child_by_field_name("declarator");
  if (is_class_key(inner, source)) {
    // The key as the object's name, the class name in an error node after it.
    const Node error = inner.next_sibling();
    const Node name = error.type() == "ERROR" && error.child_count() == 1 ? error.child(0) : Node();
    return name.type() == "identifier" ? name : Node();
  }
  const Node error = declarator.previous_sibling();
  if (error.type() != "ERROR" || error.child_count() == 0 ||
      !is_class_key(error.child(error.child_count() - 1), source)) {
    return Node();
  }
  return inner.type() == "identifier" ? inner : Node();
}

// The parameter list of the function a declarator declares, or absent.
Node declared_parameters(const Node& declarator) {
  Node node = declarator;
  while (!node.is_null() && node.type() != "function_declarator") {
    node = type_in(node.type(), C_TRANSPARENT_WRAPPERS) ? declarator_inner(node) : wrapped_declarator(node);
  }
  return node.is_null() ? Node() : node.child_by_field_name("parameters");
}

// An out-of-line conversion operator whose type is no keyword
// (`inline Value::operator napi_value() const`): the grammar reads
// `Value::operator` as the return type and the target type as the
// function's name. A METHOD named from `operator` up to the parameters,
// qualified by the scopes before it; absent for any other declaration.
std::optional<DeclarationCandidate> misparsed_conversion(const Node& node, std::string_view source) {
  const Node type = node.child_by_field_name("type");
  if (type.type() != "qualified_identifier") return std::nullopt;
  auto [leaf, prefix] = flatten_qualified_name(type, source);
  if (leaf.type() != "type_identifier" || text(source, leaf) != "operator") return std::nullopt;
  const Node parameters = declared_parameters(node.child_by_field_name("declarator"));
  if (parameters.is_null()) return std::nullopt;
  auto found = candidate(leaf, METHOD, std::move(prefix));
  if (found) found->name_end = end_before(parameters, leaf.end_byte(), source);
  return found;
}

// What may stand before a declaration's type: `extern`, `static`, `const`,
// `__attribute__((...))`, `__declspec(...)`.
constexpr std::string_view DECLARATION_SPECIFIERS[] = {
    "storage_class_specifier", "type_qualifier",       "attribute_specifier",
    "attribute_declaration",   "ms_declspec_modifier",
};

// Whether `node` is followed by the ";" that ends a statement, alone or as an
// empty expression statement.
bool followed_by_semicolon(const Node& node) {
  const Node next = node.next_sibling();
  if (next.type() == ";") return true;
  return next.type() == "expression_statement" && next.child_count() == 1 && next.child(0).type() == ";";
}

// The function or pointer declarator that error node `node` holds after
// specifiers and a type, and nothing else (comments aside); else absent.
Node declarator_of_error_head(const Node& node) {
  Node declarator;
  bool typed = false;
  for (std::uint32_t i = 0; i < node.child_count(); ++i) {
    const Node child = node.child(i);
    if (child.type() == "comment") continue;
    if (!child.is_named() || !declarator.is_null()) return Node();
    if (typed) {
      declarator = child;
    } else if (node.field_name_for_child(i) == "type") {
      typed = true;
    } else if (!type_in(child.type(), DECLARATION_SPECIFIERS)) {
      return Node();
    }
  }
  return type_in(declarator.type(), {"function_declarator", "pointer_declarator"}) ? declarator : Node();
}

// A prototype whose parameters a word or a macro call follows
// (`extern int f (int) __THROW;`, `void g (void) attribute_hidden;`): the C
// grammar reads no such word after a plain function declarator, and leaves
// the specifiers, the type and the declarator in an error node with the ";"
// after it. The declarator of such an error node, else absent.
Node prototype_declarator_in_error(const Node& node) {
  if (node.type() != "ERROR" || !followed_by_semicolon(node)) return Node();
  return declarator_of_error_head(node);
}

// Prototypes the grammar merged into a declarator (merged_prototypes_of).
struct MergedPrototypes {
  std::vector<DeclarationCandidate> prototypes;  // first to last
  std::optional<NameEnd> head_end;
};
MergedPrototypes merged_prototypes_of(const Node& declarator, std::string_view source);

// Prototypes whose parameters words follow (`extern int feof (FILE *)
// __THROW __wur;`), one after another, that the grammar left in one error
// node together with their ";"s and the preprocessor lines between them
// (`#ifdef __USE_MISC`, `#endif`). Each is a function declared from its first
// specifier to its ";"; a declaration of a variable among them declares
// nothing. The prototypes up to the first thing that is none of these,
// first to last; absent when there is none.
std::optional<RuleOutcome> prototypes_in_error(const Node& node, std::string_view source) {
  if (node.type() != "ERROR") return std::nullopt;
  const auto start_of = [](const Node& n) { return NameEnd{n.start_byte(), n.start_point()}; };
  RuleOutcome outcome;
  NameEnd start{};  // of the prototype being read
  bool reading = false;
  Node declarator;
  bool typed = false;
  bool condition_name = false;  // the name an #ifdef or #ifndef tests comes next
  for (std::uint32_t i = 0; i < node.child_count(); ++i) {
    const Node child = node.child(i);
    const std::string_view type = child.type();
    if (type == "comment") continue;
    if (!reading) {
      if (condition_name && type == "identifier") {
        condition_name = false;
        continue;
      }
      condition_name = false;
      if (!child.is_named() && type.starts_with("#")) {
        condition_name = type == "#ifdef" || type == "#ifndef";
        continue;
      }
      start = start_of(child);
      reading = true;
    }
    if (!declarator.is_null()) {
      // A function declarator into which the grammar merged the prototypes
      // after it (`snprintf (...) __THROWNL __attribute__ ((...));` then
      // `extern int vsnprintf (...)`), followed by what it could not read
      // at all, declares its prototypes up to its own end: the error node
      // runs on over the rest of the header, which is walked as before.
      const bool cut_off = type != ";";
      MergedPrototypes merged;
      if (cut_off) {
        merged = merged_prototypes_of(declarator, source);
        if (merged.prototypes.empty()) break;
      }
      const Node end = cut_off ? declarator : child;
      auto target = c_family_declarator_walk(declarator, source, /*is_typedef=*/false);
      if (target && target->kind == METHOD) {
        if (auto found = candidate(target->leaf, METHOD, std::move(target->prefix))) {
          found->own_span = {{start, cut_off && merged.head_end ? *merged.head_end
                                                                 : NameEnd{end.end_byte(), end.end_point()}}};
          // A macro that wraps a prototype the grammar could not unwrap
          // here (__REDIRECT (pread, ...)) names no function.
          if (!cut_off || !reads_as_macro_name(text(source, target->leaf))) {
            outcome.candidates.push_back(std::move(*found));
          }
          for (auto& further : merged.prototypes) outcome.candidates.push_back(std::move(further));
        }
      }
      if (cut_off) break;
      reading = false;
      declarator = Node();
      typed = false;
    } else if (typed) {
      if (!type_in(type, {"function_declarator", "pointer_declarator"})) break;
      declarator = child;
    } else if (node.field_name_for_child(i) == "type") {
      typed = true;
    } else if (!type_in(type, DECLARATION_SPECIFIERS)) {
      break;
    }
  }
  if (outcome.candidates.empty()) return std::nullopt;
  // What the node holds outside the first prototype is walked in the scope
  // around it.
  std::tie(outcome.declaration_start, outcome.declaration_end) = *outcome.candidates.front().own_span;
  return outcome;
}

// A struct, union or enum whose body the grammar could not read, left as an
// error node that opens with the key, the name and the body's "{" (glibc's
// struct pthread, whose members hold preprocessor branches that define
// multi-line macros). The name of such an error node, else absent; what the
// error node holds of the body is walked as its members.
Node type_in_error(const Node& node) {
  std::array<Node, 3> head;
  std::size_t taken = 0;
  for (std::uint32_t i = 0; i < node.child_count() && taken < head.size(); ++i) {
    if (node.child(i).type() != "comment") head[taken++] = node.child(i);
  }
  if (taken < head.size() || !type_in(head[0].type(), {"struct", "union", "enum"}) || head[2].type() != "{") {
    return Node();
  }
  return type_in(head[1].type(), {"identifier", "type_identifier"}) ? head[1] : Node();
}

// Whether `c` may appear in a C identifier.
bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A function body that no definition holds. Where a macro stands between a
// function's return type and its name (`FILE *` then
// `attribute_compat_text_section` then `f (void)` and its body), the
// grammar reads the head as an expression or an error, whose shape depends
// on the parameters, and leaves the body as a block of its own at file
// level. Such code writes the name at the start of its line: the head is
// then the identifier that starts a line, followed by a parenthesised list
// that ends just before the block. That function, from its name to the end
// of the block; else absent.
std::optional<RuleOutcome> function_of_stray_block(const Node& block, std::string_view source) {
  const Node parent = block.parent();
  if (!type_in(parent.type(),
               {"translation_unit", "preproc_if", "preproc_ifdef", "preproc_else", "preproc_elif"})) {
    return std::nullopt;
  }
  std::size_t at = block.start_byte();
  while (at > 0 && (source[at - 1] == ' ' || source[at - 1] == '\t' || source[at - 1] == '\n' ||
                    source[at - 1] == '\r')) {
    --at;
  }
  if (at == 0 || source[at - 1] != ')') return std::nullopt;
  int depth = 0;
  do {
    --at;
    if (source[at] == ')') ++depth;
    if (source[at] == '(') --depth;
  } while (depth > 0 && at > parent.start_byte());
  if (depth != 0) return std::nullopt;
  while (at > 0 && (source[at - 1] == ' ' || source[at - 1] == '\t')) --at;
  const std::size_t name_end = at;
  while (at > 0 && is_identifier_byte(source[at - 1])) --at;
  if (at == name_end || (at > 0 && source[at - 1] != '\n') || (source[at] >= '0' && source[at] <= '9')) {
    return std::nullopt;
  }
  const Node name(ts_node_descendant_for_byte_range(parent.raw(), static_cast<std::uint32_t>(at),
                                                    static_cast<std::uint32_t>(name_end)));
  if (!type_in(name.type(), {"identifier", "type_identifier"}) || name.start_byte() != at ||
      name.end_byte() != name_end || !is_declared_name(name, source)) {
    return std::nullopt;
  }
  auto outcome = declaration_outcome(candidate(name, METHOD));
  if (outcome) outcome->declaration_start = NameEnd{name.start_byte(), name.start_point()};
  return outcome;
}

// A function whose block the grammar lost: after macro calls without a
// semicolon (`hidden_def (f)` then `weak_alias (f, g)`), `void *` then
// `find (void **rootp)` and its `{` end up in an error node, the head as a
// function declarator right before the bare brace, and the block's
// statements as the nodes after it. That function, named by the
// declarator, from the declaration that holds its type (or the error node)
// to the brace that closes its block, counted over the tokens after it
// (none in a string or a comment counts); else absent, also where the
// block never closes.
std::optional<RuleOutcome> function_with_lost_block(const Node& error, std::string_view source) {
  const std::uint32_t count = error.child_count();
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    const Node head = error.child(i);
    const Node open = error.child(i + 1);
    if (open.type() != "{" || open.is_missing() || !type_in(head.type(), {"function_declarator", "pointer_declarator"}))
      continue;
    const auto target = c_family_declarator_walk(head, source, false);
    if (!target || target->kind != METHOD) return std::nullopt;
    long depth = 0;
    for (Node token = open; !token.is_null();) {
      if (token.child_count() > 0) {
        token = token.child(0);
        continue;
      }
      if (!token.is_missing() && !token.is_named()) {
        if (token.type() == "{") ++depth;
        if (token.type() == "}" && --depth == 0) {
          auto outcome = declaration_outcome(candidate(target->leaf, METHOD, target->prefix));
          if (!outcome) return std::nullopt;
          const Node holder = error.parent();
          const Node start = holder.type() == "declaration" && i == 0 ? holder : error;
          outcome->declaration_start = NameEnd{start.start_byte(), start.start_point()};
          outcome->declaration_end = NameEnd{token.end_byte(), token.end_point()};
          return outcome;
        }
      }
      // The next token in the file: the next sibling's first, else a parent's.
      while (!token.is_null() && token.next_sibling().is_null()) token = token.parent();
      if (!token.is_null()) token = token.next_sibling();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A function whose head follows a macro call without a semicolon
// (`libc_hidden_data_def (x)`, then `static void late_init (void) {`): the
// grammar reads the macro call as the declarator of a function, the
// declarations after it as that function's old-style parameter
// declarations, and leaves the real head in an error node just before the
// body. The function that head declares, from the head's start; else absent.
std::optional<RuleOutcome> function_head_before_body(const Node& definition, std::string_view source) {
  const Node body = definition.child_by_field_name("body");
  if (body.type() != "compound_statement") return std::nullopt;
  const Node head = before_body(body);
  if (head.type() != "ERROR") return std::nullopt;
  const Node declarator = declarator_of_error_head(head);
  if (declarator.is_null()) return std::nullopt;
  auto target = c_family_declarator_walk(declarator, source, /*is_typedef=*/false);
  if (!target || target->kind != METHOD) return std::nullopt;
  auto outcome = declaration_outcome(candidate(target->leaf, METHOD, std::move(target->prefix)));
  if (outcome) outcome->declaration_start = NameEnd{head.start_byte(), head.start_point()};
  return outcome;
}

// Whether function declarator `declarator` reads as a macro call: a name and
// a list of bare names (`weak_alias (__tsearch, tsearch)`,
// `libc_hidden_def (f)`).
bool reads_as_macro_call(const Node& declarator) {
  if (declarator.type() != "function_declarator" ||
      declarator.child_by_field_name("declarator").type() != "identifier") {
    return false;
  }
  const Node parameters = declarator.child_by_field_name("parameters");
  if (parameters.is_null()) return false;
  for (const Node& child : parameters.children()) {
    if (child.is_named() && !type_in(child.type(), {"identifier", "comment"})) return false;
  }
  return true;
}

// Whether the C rule gives `node` a declaration named by `name`.
bool declares(const Node& node, const Node& name, std::string_view source) {
  const auto outcome = rule_c(node, source);
  if (!outcome) return false;
  return std::any_of(outcome->candidates.begin(), outcome->candidates.end(),
                     [&](const DeclarationCandidate& c) { return c.identifier == name; });
}

// A function whose head follows macro calls without semicolons
// (`libc_hidden_def (__tsearch)` then `weak_alias (__tsearch, tsearch)`, then
// `void *` and `__tfind (const void *key, ...)` and its body): the grammar
// reads the first call as a type, the second as the declarator of a function
// without a type of its own, and the real head, with what it can of the
// body, as that function's old-style parameter declarations, so that the
// outline named a function weak_alias. The first function declarator among
// them whose name starts a line is the real head. Where a node between the
// two already declares that name, that node does and the macro call declares
// nothing; else the name names the function, which starts at the node of
// the definition holding the head. Absent when there is no such head.
std::optional<RuleOutcome> function_head_after_macro_calls(const Node& definition, std::string_view source) {
  const Node type = definition.child_by_field_name("type");
  const Node declarator = definition.child_by_field_name("declarator");
  if (!(type.is_null() || type.type() == "macro_type_specifier") || !reads_as_macro_call(declarator)) {
    return std::nullopt;
  }
  bool after_declarator = false;
  std::vector<Node> pending;
  for (const Node& child : definition.children()) {
    if (child == declarator) {
      after_declarator = true;
      continue;
    }
    if (!after_declarator || child.type() == "compound_statement") continue;
    pending.assign(1, child);
    while (!pending.empty()) {
      const Node node = pending.back();
      pending.pop_back();
      if (node.type() == "compound_statement") continue;
      const Node name = node.type() == "function_declarator" ? node.child_by_field_name("declarator") : Node();
      if (name.type() == "identifier" && name.start_point().column == 0 && is_declared_name(name, source)) {
        for (Node up = name.parent(); !up.is_null() && !(up == definition); up = up.parent()) {
          if (declares(up, name, source)) return empty_outcome();
        }
        auto outcome = declaration_outcome(candidate(name, METHOD));
        if (outcome) outcome->declaration_start = NameEnd{child.start_byte(), child.start_point()};
        return outcome;
      }
      const std::vector<Node> children = node.children();
      pending.insert(pending.end(), children.rbegin(), children.rend());
    }
  }
  return std::nullopt;
}

// A prototype whose parameters a word follows, after or before a macro call
// without a semicolon (`extern int f (int) __THROW;` then
// `libc_hidden_proto (f)`, and the next prototype after that call): the
// grammar leaves specifiers and a type (or the macro call read as one) in
// an error node that runs on over what follows, and the prototype's
// declarator, the word and the ";" in an error node inside it, the type's
// words that it could not place before the declarator. That prototype,
// ending at its ";", so that what follows is walked in the scope around it;
// else absent.
std::optional<RuleOutcome> prototype_split_by_error(const Node& node, std::string_view source) {
  bool typed = false;
  for (std::uint32_t i = 0; i < node.child_count(); ++i) {
    const Node child = node.child(i);
    if (child.type() == "comment") continue;
    if (child.type() == "ERROR") {
      const std::uint32_t count = child.child_count();
      if (!typed || count < 2 || child.child(count - 1).type() != ";") return std::nullopt;
      Node declarator;
      for (std::uint32_t j = 0; j + 1 < count; ++j) {
        const Node part = child.child(j);
        if (!declarator.is_null()) {
          if (part.is_named() && part.type() != "comment") return std::nullopt;
        } else if (type_in(part.type(), {"function_declarator", "pointer_declarator"})) {
          declarator = part;
        } else if (!type_in(part.type(), {"identifier", "primitive_type", "type_identifier", "comment"}) &&
                   !type_in(part.type(), DECLARATION_SPECIFIERS)) {
          return std::nullopt;
        }
      }
      if (declarator.is_null()) return std::nullopt;
      auto target = c_family_declarator_walk(declarator, source, /*is_typedef=*/false);
      if (!target || target->kind != METHOD) return std::nullopt;
      auto outcome = declaration_outcome(candidate(target->leaf, METHOD, std::move(target->prefix)));
      if (outcome) outcome->declaration_end = NameEnd{child.end_byte(), child.end_point()};
      return outcome;
    }
    if (node.field_name_for_child(i) == "type") {
      typed = true;
    } else if (!type_in(child.type(), DECLARATION_SPECIFIERS)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether declaration `node` (or an error node holding one) is named by a
// macro call, not by a prototype, when `declarator` is its first declarator:
// lines of macro calls without semicolons (`libc_hidden_proto (exit)` then
// `libc_hidden_proto (abort)`) read as a declaration typed by the first
// call whose declarator is the second, a function of one bare name. The
// call that starts the declaration stands alone at the start of its line,
// and so does the one read as its declarator, on a later line.
bool named_by_macro_call(const Node& node, const Node& declarator) {
  // The first child (an error node carries no field names to ask by).
  const Node type = node.child(0);
  if (type.type() != "macro_type_specifier" || type.start_point().column != 0) return false;
  Node function = declarator;
  while (function.type() == "function_declarator" &&
         function.child_by_field_name("declarator").type() == "function_declarator") {
    function = function.child_by_field_name("declarator");
  }
  const Node name = function.type() == "function_declarator" ? function.child_by_field_name("declarator") : Node();
  if (name.type() != "identifier" || name.start_point().column != 0 ||
      name.start_point().row <= type.end_point().row) {
    return false;
  }
  std::vector<Node> listed;
  for (const Node& child : function.child_by_field_name("parameters").children()) {
    if (child.is_named() && child.type() != "comment") listed.push_back(child);
  }
  if (listed.size() != 1) return false;
  const Node only = listed.front();
  if (only.type() == "identifier") return true;
  if (only.type() != "parameter_declaration" || only.child_count() != 1) return false;
  return only.child_by_field_name("type").type() == "type_identifier";
}


// The function such an error node declares, as a METHOD; else absent.
std::optional<RuleOutcome> prototype_in_error(const Node& node, std::string_view source) {
  const Node declarator = prototype_declarator_in_error(node);
  if (declarator.is_null()) return std::nullopt;
  auto target = c_family_declarator_walk(declarator, source, /*is_typedef=*/false);
  if (!target || target->kind != METHOD) return std::nullopt;
  return declaration_outcome(candidate(target->leaf, METHOD, std::move(target->prefix)));
}

// The name of a prototype merged into the one before it (see
// merged_prototype_names) that error node `node` holds, else absent. The
// node opens with the ";" of the prototype before, or with the ")"s of the
// macro call that ends it (`__nonnull ((3, 4, 5))`, and words after it such
// as `__wur`) before that ";", and then holds only the new prototype's
// specifiers and type, comments and preprocessor lines (`#endif`,
// `#ifdef __USE_XOPEN2KXSI`).
Node merged_prototype_name(const Node& node) {
  const std::uint32_t count = node.child_count();
  if (node.type() != "ERROR" || count < 3) return Node();
  const Node name = node.child(count - 1);
  if (name.type() != "identifier") return Node();
  // A name with nothing before it but the ";" is a macro call
  // (`libc_hidden_proto (f)`), which declares nothing.
  if (node.child(0).type() == ";") return name;
  std::uint32_t i = 0;
  while (i < count && node.child(i).type() == ")") ++i;
  if (i == 0) return Node();
  // Words may follow the call before the ";" (`__nonnull ((1, 2)) __wur;`).
  while (i < count && node.child(i).type() == "identifier") ++i;
  if (i >= count || node.child(i).type() != ";") return Node();
  bool typed = false;
  bool condition_name = false;  // the name an #ifdef or #ifndef tests comes next
  for (++i; i + 1 < count; ++i) {
    const Node part = node.child(i);
    if (condition_name && part.type() == "identifier") {
      condition_name = false;
      continue;
    }
    condition_name = part.type() == "#ifdef" || part.type() == "#ifndef";
    if (part.type() == "comment" || (!part.is_named() && part.type().starts_with("#"))) continue;
    if (!type_in(part.type(), {"extern", "static", "const", "*", "primitive_type", "type_identifier",
                               "sized_type_specifier", "storage_class_specifier", "type_qualifier"})) {
      return Node();
    }
    typed = true;
  }
  return typed ? name : Node();
}

// Whether `node` stands on a preprocessor line (`#ifdef __USE_MISC`, its
// name included).
bool on_preprocessor_line(const Node& node, std::string_view source) {
  std::size_t at = std::min<std::size_t>(node.start_byte(), source.size());
  const std::size_t line = source.rfind('\n', at == 0 ? 0 : at - 1);
  at = line == std::string_view::npos || at == 0 ? 0 : line + 1;
  while (at < source.size() && (source[at] == ' ' || source[at] == '\t')) ++at;
  return at < source.size() && source[at] == '#';
}

// Prototypes the grammar merged into the one before them: after
// `f (int) MACRO;` it may read `int g (int);` as more of f's declarator, a
// function declarator around f's with an error node holding `; int g`
// before g's parameters. Each with its own span, from the first word after
// the ";" that ends the prototype before it to its own ";" (where the
// grammar keeps one), else to the end of its parameters; `head_end` is the
// ";" of the prototype the declarator is named by. A name spelled as a macro (`__NTH`, which
// a later inline definition `__NTH (atoi (...)) {` gave the run) names the
// function its parameters name, or nothing.
MergedPrototypes merged_prototypes_of(const Node& declarator, std::string_view source) {
  MergedPrototypes merged;
  const auto at_start = [](const Node& n) { return NameEnd{n.start_byte(), n.start_point()}; };
  const auto at_end = [](const Node& n) { return NameEnd{n.end_byte(), n.end_point()}; };
  std::vector<Node> wrappers;  // outermost first
  for (Node node = declarator; node.type() == "function_declarator";) {
    const Node inner = node.child_by_field_name("declarator");
    if (inner.type() != "function_declarator") break;
    wrappers.push_back(node);
    node = inner;
  }
  // Inside out: the ";" in a wrapper's error node ends the prototype read
  // last (the head for the first), and a name after it opens the next.
  bool ended = false;  // whether the prototype read last has its ";"
  for (auto wrapper = wrappers.rbegin(); wrapper != wrappers.rend(); ++wrapper) {
    const Node parameters = wrapper->child_by_field_name("parameters");
    for (const Node& child : wrapper->children()) {
      if (child.type() != "ERROR") continue;
      std::optional<NameEnd> start;
      bool after = false;
      for (const Node& part : child.children()) {
        if (part.type() == ";" && !after) {
          after = true;
          if (!ended) {
            if (merged.prototypes.empty()) {
              merged.head_end = at_end(part);
            } else {
              merged.prototypes.back().own_span->second = at_end(part);
            }
            ended = true;
          }
        } else if (after && !start && part.type() != "comment" && !on_preprocessor_line(part, source)) {
          start = at_start(part);
        }
      }
      Node name = merged_prototype_name(child);
      if (name.is_null()) continue;
      if (reads_as_macro_name(text(source, name))) {
        name = parameters.is_null() ? Node() : name_in_macro_parameters(parameters);
        if (name.is_null()) continue;
      }
      auto found = candidate(name, METHOD);
      if (!found) continue;
      found->own_span = {{start.value_or(at_start(name)), at_end(parameters.is_null() ? *wrapper : parameters)}};
      merged.prototypes.push_back(std::move(*found));
      ended = false;
    }
  }
  return merged;
}

// `outcome` of C declaration `owner` with the prototypes merged into its
// declarator as further declarations, each with its own span, and the
// prototype the declarator is named by ending at its own ";". The last of a
// run that a function definition ends holds that definition's body.
std::optional<RuleOutcome> with_merged_prototypes(std::optional<RuleOutcome> outcome, const Node& owner,
                                                  const Node& declarator, std::string_view source) {
  if (!outcome || outcome->candidates.empty() || outcome->candidates.front().kind != METHOD) return outcome;
  MergedPrototypes merged = merged_prototypes_of(declarator, source);
  if (merged.prototypes.empty()) return outcome;
  DeclarationCandidate& head = outcome->candidates.front();
  if (merged.head_end) {
    const NameEnd start = head.own_span ? head.own_span->first : NameEnd{owner.start_byte(), owner.start_point()};
    head.own_span = {{start, *merged.head_end}};
  }
  if (owner.type() == "function_definition") {
    merged.prototypes.back().own_span->second = NameEnd{owner.end_byte(), owner.end_point()};
  }
  for (auto& further : merged.prototypes) outcome->candidates.push_back(std::move(further));
  return outcome;
}

// The prototypes merged into a declarator that a macro call names, alone;
// absent when there are none.
std::optional<RuleOutcome> merged_prototypes(const Node& declarator, std::string_view source) {
  RuleOutcome merged;
  merged.candidates = merged_prototypes_of(declarator, source).prototypes;
  if (merged.candidates.empty()) return std::nullopt;
  return merged;
}

// Whether the "::" of qualified name `node` is one the grammar invented: a
// word before a name on a line of its own (`CONSTEXPR_M` then
// `vector(const A& a)`), most often a macro, reads as a scope. Such a word
// qualifies nothing.
bool scope_operator_missing(const Node& node) {
  for (const Node& child : node.children()) {
    if (child.type() == "::") return child.is_missing();
  }
  return false;
}

// The parameters of a parameter list, comments left out.
std::vector<Node> listed_parameters(const Node& list) {
  std::vector<Node> out;
  for (const Node& child : list.children()) {
    if (child.is_named() && child.type() != "comment") out.push_back(child);
  }
  return out;
}

// Whether `parameter` reads as well as an argument: a lone name (`name`,
// `ns::name`) or a call of one whose arguments read so (`std::begin(a)`,
// `count()`). A function's parameter with a keyword type, a name, a pointer
// or a default never does.
bool reads_as_argument(const Node& parameter) {
  if (parameter.type() != "parameter_declaration") return false;
  const Node type = parameter.child_by_field_name("type");
  const Node call = parameter.child_by_field_name("declarator");
  if (!type_in(type.type(), {"type_identifier", "qualified_identifier"})) return false;
  for (const Node& part : parameter.children()) {
    if (part.is_named() && part != type && part != call) return false;  // `const x`, an attribute
  }
  if (call.is_null()) return true;
  if (call.type() != "abstract_function_declarator" || !call.child_by_field_name("declarator").is_null()) {
    return false;
  }
  const Node arguments = call.child_by_field_name("parameters");
  if (arguments.is_null()) return false;
  const auto listed = listed_parameters(arguments);
  return std::all_of(listed.begin(), listed.end(), reads_as_argument);
}

}  // namespace

bool is_object_read_as_function(const Node& declaration, std::string_view source) {
  const Node block = declaration.parent();
  if (block.type() != "compound_statement") return false;
  // The body of a class the grammar took for a function's holds members.
  const Node owner = block.parent();
  if (owner.type() == "function_definition" && !misparsed_class_name(owner, source).is_null()) {
    return false;
  }
  const Node parameters = declared_parameters(declaration.child_by_field_name("declarator"));
  if (parameters.is_null()) return false;
  const auto listed = listed_parameters(parameters);
  return !listed.empty() && std::all_of(listed.begin(), listed.end(), reads_as_argument);
}

bool is_assignment_read_as_declaration(const Node& declaration) {
  for (const Node& child : declaration.children()) {
    if (child == declaration.child_by_field_name("declarator")) return false;
    if (child.type() != "ERROR") continue;
    for (const Node& token : child.children()) {
      if (token.type() == "=") return true;
    }
  }
  return false;
}

std::optional<RuleOutcome> c_specifier_rule(const Node& node, std::string_view source) {
  const Node name = node.child_by_field_name("name");
  if (!is_valid_identifier(name)) return std::nullopt;
  if (node.child_by_field_name("body").is_null()) {
    // Only the type of what a declaration declares or a definition
    // defines (a function returning `struct point`).
    const Node parent = node.parent();
    if (!parent.is_null() && parent.type() == "declaration" &&
        !parent.child_by_field_name("declarator").is_null()) {
      return std::nullopt;
    }
    if (!parent.is_null() && parent.type() == "function_definition") return std::nullopt;
    // The return type of a prototype the grammar left in an error node.
    if (!prototype_declarator_in_error(parent).is_null()) return std::nullopt;
    if (prototypes_in_error(parent, source)) return std::nullopt;
  }
  return declaration_outcome(candidate(name, TYPE));
}

std::optional<RuleOutcome> c_declarator_owner_rule(const Node& node, std::string_view source) {
  // The first declarator decides. A typedef declares every name it lists (a
  // type and a pointer to it, say); of any other declaration of several
  // names only the first counts.
  if (node.type() == "function_definition" || node.type() == "declaration") {
    const bool definition = node.type() == "function_definition";
    const Node name = definition ? misparsed_class_name(node, source) : misparsed_empty_class_name(node, source);
    if (!name.is_null()) {
      auto outcome = declaration_outcome(candidate(name, TYPE));
      if (outcome && definition) outcome->declaration_end = end_of_misread_body(node);
      return outcome;
    }
    if (definition) {
      if (auto head = function_head_before_body(node, source)) return head;
      if (auto head = function_head_after_macro_calls(node, source)) return head;
    }
  }
  if (auto conversion = misparsed_conversion(node, source)) return declaration_outcome(std::move(conversion));
  if (is_macro_after_parameters(node)) return empty_outcome();
  if (const Node name = function_named_by_type(node, source); !name.is_null()) {
    return declaration_outcome(candidate(name, METHOD));
  }
  if (const Node cut = function_before_macro_call(node); !cut.is_null()) {
    auto [leaf, prefix] = flatten_qualified_name(cut, source);
    if (leaf.type() != "identifier" || !is_declared_name(leaf, source)) return std::nullopt;
    return declaration_outcome(candidate(leaf, METHOD, std::move(prefix)));
  }
  const bool read_as_type = node.type() == "declaration" && typedef_read_as_type(node, source);
  if (read_as_type) {
    if (const Node name = typedef_name_in_trailing_error(node); !name.is_null()) {
      return declaration_outcome(candidate(name, TYPE));
    }
  }
  const bool is_typedef = node.type() == "type_definition" || read_as_type ||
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
      const Node cut = is_typedef ? Node() : function_before_macro(node);
      Node renamed = is_typedef ? Node() : name_after_macro(node);
      if (renamed.is_null() && !is_typedef) renamed = name_after_attribute(node, source);
      if (renamed.is_null() && !is_typedef) renamed = name_in_macro_arguments(node, source);
      node = !cut.is_null() ? wrapped_declarator(cut) : !renamed.is_null() ? renamed : wrapped_declarator(node);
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
  if (!is_declared_name(leaf, source)) return std::nullopt;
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
  const auto outcome = c_specifier_rule(node, source);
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
    if (!scope_operator_missing(current)) {
      prefix += text(source, scope);
      prefix += '.';
    }
    current = name;
  }
  return {current, std::move(prefix)};
}

std::optional<RuleOutcome> rule_c(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type_in(type, C_SPECIFIER_TYPES)) return c_specifier_rule(node, source);
  if (type == "declaration") {
    if (is_assignment_read_as_declaration(node)) return std::nullopt;
    const Node declarator = node.child_by_field_name("declarator");
    if (named_by_macro_call(node, declarator)) return merged_prototypes(declarator, source);
    return with_merged_prototypes(c_declarator_owner_rule(node, source), node, declarator, source);
  }
  // A run of prototypes merged into a declarator can also end in a body the
  // grammar took from a later definition (`__NTH (atoi (...)) {`).
  if (type == "function_definition") {
    return with_merged_prototypes(c_declarator_owner_rule(node, source), node, node.child_by_field_name("declarator"),
                                  source);
  }
  if (type_in(type, C_DECLARATOR_OWNERS)) return c_declarator_owner_rule(node, source);
  if (type == "compound_statement") return function_of_stray_block(node, source);
  if (type == "ERROR") {
    if (const Node name = type_in_error(node); !name.is_null()) return declaration_outcome(candidate(name, TYPE));
    if (auto function = function_with_lost_block(node, source)) return function;
    if (auto prototype = prototype_split_by_error(node, source)) return prototype;
    const Node declarator = prototype_declarator_in_error(node);
    if (!declarator.is_null() && named_by_macro_call(node, declarator)) return merged_prototypes(declarator, source);
    if (auto prototype = with_merged_prototypes(prototype_in_error(node, source), node, declarator, source)) {
      return prototype;
    }
    return prototypes_in_error(node, source);
  }
  return std::nullopt;
}

std::vector<std::string_view> rule_types_c() {
  std::vector<std::string_view> types(std::begin(C_SPECIFIER_TYPES), std::end(C_SPECIFIER_TYPES));
  types.insert(types.end(), std::begin(C_DECLARATOR_OWNERS), std::end(C_DECLARATOR_OWNERS));
  types.push_back("ERROR");
  types.push_back("compound_statement");
  return types;
}

std::vector<UnwrapRow> unwrap_rows_c() { return {}; }

}  // namespace trevik::syntax::detail
