// The language a ".h" header is parsed in: C++ by its content or by the
// sources beside it, C otherwise; other files keep their extension's language.
#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {
namespace {

// One header text and the verdict expected for it; the label becomes the test's name.
struct ContentCase {
  std::string label;
  std::string source;
  // False means that nothing in the text proves C++, not that the text is valid C.
  bool cpp;
};

class HeaderContent : public ::testing::TestWithParam<ContentCase> {};

// This checks the content test alone, without a path or neighbouring sources, so a case cannot
// pass because of where a header lies.
TEST_P(HeaderContent, DecidesCppOnlyOnCppConstructs) {
  EXPECT_EQ(has_cpp_constructs(GetParam().source), GetParam().cpp);
}

// The false cases guard against taking C for C++. A keyword alone proves nothing, since C may use
// `class` or `namespace` as identifiers, and neither does `::` inside an attribute. Branches of a
// conditional that names `__cplusplus` are skipped, the `#else` included, when C code such as `int
// g(void);` stands outside it. A header with all its code inside such a block is judged by that
// code: `namespace std` gives true, a bare `extern "C"` gives false.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderContent,
    ::testing::Values(
        ContentCase{"class_definition", "class Widget {\n  int x;\n};\n", true},
        ContentCase{"class_with_export_macro_and_base",
                    "class FMT_API format_error : std::runtime_error {};\n", true},
        ContentCase{"namespace", "namespace fmt {\nint f();\n}\n", true},
        ContentCase{"anonymous_namespace", "namespace {\nint g;\n}\n", true},
        ContentCase{"template", "template <typename T> T max(T a, T b);\n", true},
        ContentCase{"scope_operator", "int x = ::count;\n", true},
        ContentCase{"scoped_enum", "enum class Color { red };\n", true},
        ContentCase{"access_specifier_in_a_struct", "struct S {\n public:\n  int x;\n};\n", true},
        ContentCase{"extern_cpp", "extern \"C++\" int f(int);\n", true},
        ContentCase{"c_declarations",
                    "struct point { int x, y; };\ntypedef int (*cb)(void *);\nint f(int a);\n", false},
        ContentCase{
            "extern_c_guard",
            "#ifdef __cplusplus\nextern \"C\" {\n#endif\nint f(void);\n#ifdef __cplusplus\n}\n#endif\n",
            false},
        ContentCase{"cplusplus_blocks_with_cpp_in_every_branch",
                    "#if defined(__cplusplus) && __cplusplus >= 201103L\n"
                    "template <class T> struct wrap {};\n"
                    "#else\n"
                    "namespace fallback {}\n"
                    "#endif\n"
                    "#ifndef __cplusplus\n#define bool _Bool\n#elif 1\nclass Q {};\n#endif\nint g(void);\n",
                    false},
        ContentCase{"header_written_only_for_cpp_versions",
                    "#pragma once\n#if __cplusplus >= 201703L\nnamespace std {\nint f();\n}\n#endif\n", true},
        ContentCase{"guard_only_header_without_cpp", "#ifdef __cplusplus\nextern \"C\" {\n}\n#endif\n",
                    false},
        ContentCase{"cplusplus_named_in_an_elif_skips_from_there",
                    "#if defined(_WIN32)\nint w(void);\n#elif defined(__cplusplus)\nclass Q {};\n#endif\n",
                    false},
        ContentCase{"cpp_words_in_comments_strings_and_directives",
                    "/* class A { }; namespace x { } */\n"
                    "// template <class T> a::b\n"
                    "const char *s = \"std::string\";\n"
                    "char c = ':';\n"
                    "#define SCOPE(x) x::y\n"
                    "#include <a::b>\n",
                    false},
        ContentCase{"c_identifiers_spelled_like_cpp_keywords",
                    "struct class { int template; };\n"
                    "struct class *class;\n"
                    "int namespace;\n"
                    "void f(struct device *d) { d->class = 0; s.namespace = 1; }\n"
                    "int public;\n"
                    "unsigned private : 1;\n",
                    false},
        ContentCase{"c2x_attribute_and_digit_separators",
                    "[[gnu::always_inline]] static inline int f(void) { return 1'000; }\n", false},
        ContentCase{"unterminated_comment_and_string", "int a; /* class X {", false}),
    [](const auto& info) { return info.param.label; });

TEST(HeaderLanguage, ContentThenFolderThenRepositoryDecideOnlyDotHTakenAsC) {
  // Each folder stands for one situation: `cpp` has only C++ sources, `mixed` has both kinds, `c`
  // has only C, and `only_headers` has none, so that the repository as a whole must decide.
  const SourceLanguages repo({"cpp/a.cpp", "cpp/a.h", "mixed/m.c", "mixed/m.cc", "mixed/m.h", "c/x.c",
                              "c/x.h", "only_headers/h.h", "README.md"});
  // This text is valid in both languages, so the content settles nothing and the paths decide.
  const std::string neutral = "int f(int a);\n";
  const std::string cpp = "namespace n { int f(); }\n";
  EXPECT_EQ(source_language("cpp/a.h", "c", neutral, repo), "cpp");  // C++ sources beside it
  EXPECT_EQ(source_language("mixed/m.h", "c", neutral, repo), "c");  // C sources beside it too
  EXPECT_EQ(source_language("c/x.h", "c", neutral, repo), "c");
  EXPECT_EQ(source_language("c/x.h", "c", cpp, repo), "cpp");  // content wins
  // No C or C++ source in the folder: the repository holds C sources.
  EXPECT_EQ(source_language("only_headers/h.h", "c", neutral, repo), "c");
  // `include/lib` holds no source, as `only_headers` did above, but the one source in this
  // repository is C++, so the fallback now gives the opposite answer.
  const SourceLanguages cpp_repo({"src/a.cpp", "include/lib/a.h"});
  EXPECT_EQ(source_language("include/lib/a.h", "c", neutral, cpp_repo), "cpp");
  // Other paths and languages keep the extension's language.
  EXPECT_EQ(source_language("cpp/a.c", "c", cpp, repo), "c");
  // The content and path rules apply only to a `.h` file that arrives as C; here neutral content
  // does not turn a `.hpp` file back into C.
  EXPECT_EQ(source_language("cpp/a.hpp", "cpp", neutral, repo), "cpp");
  EXPECT_EQ(source_language("a.py", "python", cpp, repo), "python");
  // With no known sources at all, a neutral header stays C.
  EXPECT_EQ(source_language("a.h", "c", neutral, SourceLanguages()), "c");
}

// Installed headers: C library headers (with their C++ guards) stay C, the
// C++ standard library's ".h" headers are C++ and then yield their classes.
TEST(HeaderLanguage, InstalledHeaders) {
  // The result depends on the machine: these headers must be installed at exactly these paths.
  for (const std::string path :
       {"/usr/include/sqlite3.h", "/usr/include/zstd.h", "/usr/include/stdio.h", "/usr/include/zlib.h"}) {
    EXPECT_FALSE(has_cpp_constructs(read_source_file(path))) << path;
  }
  for (const std::string path :
       {"/usr/include/c++/12/bits/stl_vector.h", "/usr/include/c++/12/bits/shared_ptr.h",
        "/usr/include/c++/12/bits/stl_algo.h"}) {
    EXPECT_TRUE(has_cpp_constructs(read_source_file(path))) << path;
  }
  const std::string vector = read_source_file("/usr/include/c++/12/bits/stl_vector.h");
  // The last argument is an empty set of sources, which by itself would leave the header as C, so
  // only its content can make it C++ here.
  const ParsedSyntax parsed = extract_source(source_language("bits/stl_vector.h", "c", vector, {}), vector);
  EXPECT_EQ(parsed.language, "cpp");
  const auto rows = rows_of(parsed);  // `class vector` is on line 423
  EXPECT_NE(std::find_if(rows.begin(), rows.end(),
                         [](const DeclRow& r) { return r.kind == "TYPE" && r.line == 422; }),
            rows.end());
}

}  // namespace
}  // namespace trevik::syntax::testing
