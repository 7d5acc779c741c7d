// Pieces shared by the C and C++ declaration rules: the type specifier rule,
// the declarator-owner rule and the declarator walk that decides from the
// wrapper nearest to the name whether a declarator declares a function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

// Type specifiers that can name a type (C++ adds "class_specifier").
inline constexpr std::string_view C_SPECIFIER_TYPES[] = {
    "struct_specifier",
    "union_specifier",
    "enum_specifier",
};
// Nodes whose `declarator` field says what they declare.
inline constexpr std::string_view C_DECLARATOR_OWNERS[] = {
    "declaration",
    "function_definition",
    "type_definition",
};
inline constexpr std::string_view CPP_DECLARATOR_OWNERS[] = {
    "declaration",
    "function_definition",
    "type_definition",
    "field_declaration",
};
// Declarator wrappers that change nothing about what is declared.
inline constexpr std::string_view C_TRANSPARENT_WRAPPERS[] = {
    "parenthesized_declarator",
    "attributed_declarator",
};
// The wrapper that makes what it wraps a function.
inline constexpr std::string_view C_FUNCTION_WRAPPERS[] = {
    "function_declarator",
};
// Wrappers that make what they wrap an object: a pointer, an array, a reference.
inline constexpr std::string_view C_VARIABLE_WRAPPERS[] = {
    "pointer_declarator",
    "array_declarator",
    "reference_declarator",
};
// Scope/name nodes flattened into a qualifier prefix.
inline constexpr std::string_view QUALIFIED_LEAF_TYPES[] = {
    "qualified_identifier",
};

// What a declarator chain declares: its leaf name, the source-spelled
// qualification of an out-of-line name ("a.b." for a::b::f) and the kind.
struct DeclaratorTarget {
  Node leaf;
  std::string prefix;
  DescriptorKind kind;
  std::optional<NameEnd> name_end;  // a conversion operator's name end
};

// A struct, union, enum or class specifier: a TYPE when it has a body or
// stands on its own; absent when it is only the type of a declaration that
// declares something (a pointer to a struct), or when it has no valid name.
std::optional<RuleOutcome> c_specifier_rule(const Node& node, std::string_view source);

// The C++ form of c_specifier_rule: a name written with scopes or template
// arguments is named by its last identifier, the scopes becoming the
// qualifier prefix (`class io_context::work` is work, qualified
// "io_context."; `struct hash<int>` is hash).
std::optional<RuleOutcome> cpp_specifier_rule(const Node& node, std::string_view source);

// A declaration, definition, typedef or (C++) member declaration: the first
// declarator decides. METHOD for a function, TYPE for a typedef, else absent;
// a typedef of several names yields one candidate for each valid one. A
// declaration right after a node ending in the word `typedef` (the keyword
// swallowed by a macro call without a semicolon) is a typedef.
// Shapes the grammar yields for macros around declarations are read as what
// they declare:
//   - a class whose head a macro broke (`class API_M Name {`, or a macro line
//     before it), read as a function definition with the class body as its
//     body, or as an object initialised by an empty body (`struct tag { };`
//     after a macro line), is a TYPE named by the class name (the bodiless
//     specifier a definition starts with declares nothing of its own);
//   - a macro call after a function's parameters (`void f() LOCKS_M(m) {`)
//     leaves the function its name and declares nothing itself;
//   - `typedef T name;` read as a declaration whose type starts with the word
//     typedef (after a label in such a body) is a typedef;
//   - an out-of-line conversion operator to a named type
//     (`A::operator napi_value()`) is a METHOD named from `operator` to the
//     parameters.
std::optional<RuleOutcome> c_declarator_owner_rule(const Node& node, std::string_view source);

// Whether a C++ declaration in a block (a function's body) declares an
// object the grammar read as a function because its initialisers are lone
// names or calls of them: `FilePath path(name);`,
// `lock_guard<mutex> lock(m);` and `std::string s(Read(file));` parse as
// functions taking a parameter of type `name`, `m` or a function `Read`. Such a declaration
// declares nothing a rule records; one whose parameters are typed otherwise
// (`int helper(int);`) or that has none stays a function. The body of a
// class the grammar took for a function's is no block.
bool is_object_read_as_function(const Node& declaration, std::string_view source);
// Whether a declaration is an assignment the grammar could not read as one,
// in a body it lost track of: `root = DEREF (rootp);` parses as a
// declaration of type `root` whose "=" stands in an error node before a
// function declarator. No declaration has an "=" before its declarator.
bool is_assignment_read_as_declaration(const Node& declaration);

// Follows `declarator` down to its name. With `is_typedef` every valid name
// is a TYPE; otherwise only a name whose nearest wrapper is a function
// declarator is a METHOD. A name or a call that follows an error node ending
// in a function declarator (a macro after the parameters, `f() const MACRO`,
// `f() MACRO(m)`) is passed over for that declarator's name. A C++ conversion operator
// (`operator bool() const`) is a METHOD named from `operator` to the end of
// its type.
std::optional<DeclaratorTarget> c_family_declarator_walk(const Node& declarator, std::string_view source,
                                                         bool is_typedef);

// The declarator inside a transparent wrapper, or absent.
Node declarator_inner(const Node& node);

// Splits a qualified name into its leaf and the scopes before it, each
// followed by "." (a::b::f gives f and "a.b."). A word the grammar read as
// a scope with a "::" it had to invent (a macro before a constructor,
// `CONSTEXPR_M vector(...)`) is left out.
std::pair<Node, std::string> flatten_qualified_name(const Node& node, std::string_view source);

}  // namespace trevik::syntax::detail
