// The language a source file is parsed in. The extension decides, except for
// a ".h" header, which C and C++ share: such a header is C++ when its content
// holds a construct only C++ has or, when the content does not say, when the
// sources beside it are C++. A capture records the language decided here, so
// that the rows built from the file, their reuse and outlines all agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trevik::syntax {

// The C and C++ sources of one repository, counted by folder.
class SourceLanguages {
 public:
  SourceLanguages() = default;
  // Repository-relative paths ("/" separated); other files are ignored.
  explicit SourceLanguages(const std::vector<std::string>& paths);
  void add(std::string_view path);
  // Whether a header's folder holds C++ sources (.cpp, .cc, .cxx, .hpp, .hh,
  // .hxx) and no C source (.c). A folder with neither defers to the whole
  // repository, by the same test.
  bool cpp_beside(std::string_view header_path) const;

 private:
  struct Counts {
    std::size_t c = 0;
    std::size_t cpp = 0;
  };
  static bool says_cpp(const Counts& counts) { return counts.cpp > 0 && counts.c == 0; }
  std::unordered_map<std::string, Counts> folders_;
  Counts all_;
};

// Whether C-family source text holds a construct only C++ has: a class
// definition (`class Name {` or `class Name :`, a macro between allowed), a
// scoped enum, a namespace definition or `using namespace`, a template, a
// scope operator between names (`a::b`, `::f`), an access specifier
// (`public:` after a brace or semicolon) or `extern "C++"`. Comments, string
// and character literals, preprocessor directives and C2x attributes
// (`[[...]]`) are not looked at. Nor, as a rule, is any branch of an `#if`
// group whose conditions name __cplusplus, where a C header keeps its C++
// compatibility blocks; but a header with no code outside such groups is
// judged by what they hold (a C++ header guarded by `#if __cplusplus >= ...`).
bool has_cpp_constructs(std::string_view source);

// Revision of has_cpp_constructs' rule. Answers kept from an earlier run
// (the capture's stat cache) hold only under the revision that gave them:
// raise it whenever the rule changes what it answers.
inline constexpr int CPP_CONSTRUCTS_RULE_REVISION = 1;

// `language` (language_for_path's answer for `path`), except that a ".h"
// path taken as "c" is "cpp" when has_cpp_constructs(source) or
// beside.cpp_beside(path).
std::string source_language(std::string_view path, std::string_view language, std::string_view source,
                            const SourceLanguages& beside);

// Whether source_language looks at the bytes of a file the path gives
// `language`: a ".h" header taken as C may be C++.
bool bytes_decide_language(std::string_view path, std::string_view language);

// source_language's answer for a file whose bytes decide its language, from
// has_cpp_constructs of those bytes as found before.
std::string header_language(std::string_view path, bool cpp_constructs, const SourceLanguages& beside);

}  // namespace trevik::syntax
