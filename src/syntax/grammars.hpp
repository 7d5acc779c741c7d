// The grammar provider: the 17 languages, the file extensions that select
// them, and the grammar identity of a language.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tree_sitter/api.h>

#include "syntax/errors.hpp"

namespace trevik::syntax {

// Version of the declaration extraction; part of every grammar identity, so
// that rows extracted by older rules are not reused. 2: typedefs of several
// names, JavaScript functions assigned to names and properties. 3: C++
// specialisations and scoped class names by their last identifier, functions
// followed by a macro, conversion operators, typedefs whose keyword a macro
// call took; PHP closures assigned to properties. 4: C and C++ classes,
// functions, typedefs and conversion operators around which macros broke the
// parse; SQL CREATE statements the grammar could not finish. 5: C prototypes
// whose parameters a macro follows. 6: C++ objects in a block that the grammar
// read as functions (`FilePath path(name);`) declare nothing; a macro word
// the grammar read as a scope with an invented "::" qualifies nothing. 7:
// also such objects initialised by calls (`std::string s(Read(file));`). 8:
// C and C++ statements that a brace closed early leaves among a class's
// members (`for (...) {`) declare nothing. 9: a C++ class with an export
// macro before its name and a base clause that the grammar read as the
// declarator (`class API_M Name : public Base {`) is named by its name, not
// by its base's. 10: C and C++ functions whose return type a macro follows
// (`void attribute_hidden f (int)`) are named by their name, not by the
// macro; a struct, union or enum after a macro line (`__BEGIN_DECLS`) is a
// type. 11: also a function with an attribute after the `*` of its return
// type (`void *__attribute__ ((noreturn)) run (void *arg)`). 12: a class that a
// macro before its name made read as a function, whose body the grammar ran
// past its closing brace, ends at that brace, and the declarations after it
// are no longer its members. 13: a C struct, union or enum whose body the
// grammar left in an error node is a type. 14: a C function whose head
// follows a macro call without a semicolon is named by its head, not by the
// macro. 15: a C function returning a pointer to a typedef name, with a macro
// between the type and the name, is named by its own name. 16: a C macro call
// without a semicolon (`libc_hidden_proto (f)`) is no prototype, and a
// prototype before or after one is declared. 17: a C function whose head a
// macro hid is found in files with CRLF line ends too. 18: Rust items that an
// item macro holds (`cfg_if!`, `newtype_index!`) are declared. 19: an
// assignment in a C or C++ body the grammar lost track of declares no
// function. 20: a C function whose block the grammar lost after macro calls
// without a semicolon is declared. 21: each prototype of a run that the grammar
// left in one error node of a C header is declared, with its own range. 22:
// also prototypes the grammar folded into the declarator before them (after an
// unclosed `__nonnull ((...))`, or where a later inline definition took the
// run). 23: a C function that a macro wraps (`__NTH (atoi (...))`,
// `__REDIRECT (fgetpos, (...), fgetpos64)`) is named by its own name. 24: a
// prototype that heads an error node running on over the rest of a header,
// with the prototypes the grammar merged into its declarator
// (`snprintf`, `vsnprintf`), is declared. 25: also a prototype merged after
// one that ends in words after a macro call (`__nonnull ((1)) __wur;`) or
// under an `#ifdef` line (`posix_openpt`).
inline constexpr int SYNTAX_EXTRACTOR_VERSION = 25;

// Name of the parser runtime package.
inline constexpr std::string_view RUNTIME_PACKAGE = "tree-sitter";

// Which installed package and entry point provide a language's grammar.
struct GrammarSelection {
  std::string_view distribution;  // installed grammar package
  std::string_view module_name;   // loader module
  std::string_view factory_name;  // entry point of the module returning the grammar
  bool operator==(const GrammarSelection&) const = default;
};

struct LanguageSelection {
  std::string_view language;
  GrammarSelection selection;
};

// Language name -> selection, in this order.
inline constexpr std::array<LanguageSelection, 17> FACTORIES = {{
    {"python", {"tree-sitter-python", "tree_sitter_python", "language"}},
    {"javascript", {"tree-sitter-javascript", "tree_sitter_javascript", "language"}},
    {"typescript", {"tree-sitter-typescript", "tree_sitter_typescript", "language_typescript"}},
    {"tsx", {"tree-sitter-typescript", "tree_sitter_typescript", "language_tsx"}},
    {"java", {"tree-sitter-java", "tree_sitter_java", "language"}},
    {"kotlin", {"tree-sitter-kotlin", "tree_sitter_kotlin", "language"}},
    {"swift", {"tree-sitter-swift", "tree_sitter_swift", "language"}},
    {"go", {"tree-sitter-go", "tree_sitter_go", "language"}},
    {"ruby", {"tree-sitter-ruby", "tree_sitter_ruby", "language"}},
    {"rust", {"tree-sitter-rust", "tree_sitter_rust", "language"}},
    {"c", {"tree-sitter-c", "tree_sitter_c", "language"}},
    {"cpp", {"tree-sitter-cpp", "tree_sitter_cpp", "language"}},
    {"csharp", {"tree-sitter-c-sharp", "tree_sitter_c_sharp", "language"}},
    {"php", {"tree-sitter-php", "tree_sitter_php", "language_php"}},
    {"scala", {"tree-sitter-scala", "tree_sitter_scala", "language"}},
    {"bash", {"tree-sitter-bash", "tree_sitter_bash", "language"}},
    {"sql", {"tree-sitter-sql", "tree_sitter_sql", "language"}},
}};

// File extension (leading dot, exact case) -> language name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 31> LANGUAGE_EXTENSIONS = {{
    {".py", "python"},
    {".js", "javascript"},
    {".jsx", "javascript"},
    {".mjs", "javascript"},
    {".cjs", "javascript"},
    {".ts", "typescript"},
    {".mts", "typescript"},
    {".cts", "typescript"},
    {".tsx", "tsx"},
    {".java", "java"},
    {".kt", "kotlin"},
    {".kts", "kotlin"},
    {".swift", "swift"},
    {".go", "go"},
    {".rb", "ruby"},
    {".rs", "rust"},
    {".c", "c"},
    {".h", "c"},
    {".cpp", "cpp"},
    {".cc", "cpp"},
    {".cxx", "cpp"},
    {".hpp", "cpp"},
    {".hh", "cpp"},
    {".hxx", "cpp"},
    {".cs", "csharp"},
    {".php", "php"},
    {".scala", "scala"},
    {".sc", "scala"},
    {".sh", "bash"},
    {".bash", "bash"},
    {".sql", "sql"},
}};

// Where versions come from and how the runtime and grammars are loaded.
// installed_grammars() is the real one; tests substitute their own to make a
// package absent, a factory fail or a grammar be rejected.
//
// Threads: the methods are const and may run on several threads at once (the
// build's extraction workers share one provider, each with its own
// ParserPool); an implementation keeps no unsynchronised mutable state. The
// object returned by installed_grammars() lives for the whole process.
class GrammarProvider {
 public:
  virtual ~GrammarProvider() = default;
  // Declared version of an installed package; PackageNotFoundError when the
  // package is not installed.
  virtual std::string package_version(std::string_view package) const = 0;
  // Makes the parser runtime usable; ModuleLoadError when it cannot be loaded.
  virtual void load_runtime() const = 0;
  // Calls `factory` of loader module `module_name`. ModuleLoadError when the
  // module cannot be loaded, FactoryNotFoundError when it has no such entry
  // point. The result is not checked here (it may be null).
  virtual const TSLanguage* call_factory(std::string_view module_name,
                                         std::string_view factory_name) const = 0;
};

// The runtime and grammars compiled into this library, with the versions
// their npm packages declare.
const GrammarProvider& installed_grammars();

// Language of a repository-relative path by its extension, or none.
std::optional<std::string> language_for_path(std::string_view path);

// SHA-256 hex of the identity payload (versions and selection) of a language.
// ValueError for an unknown language; SyntaxDependencyError when the runtime
// package or the grammar distribution is not installed.
std::string grammar_identity(std::string_view language);
std::string grammar_identity(std::string_view language, const GrammarProvider& provider);

namespace detail {
// The language's FACTORIES entry; ValueError (no cause) for any other name.
GrammarSelection selection(std::string_view language);
}  // namespace detail

}  // namespace trevik::syntax
