// C declarations: the declarator walk (functions versus pointers to
// functions), typedefs and struct, union and enum specifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "declaration_table.hpp"
#include "rules_real_sources.hpp"

namespace trevik::syntax::testing {
namespace {

// The fixture holds no state: each DeclCase is a source of its own with the rows it must give, and
// one test body takes them all through the C grammar under a ".c" path. A further declaration rule
// needs a new case, not a new body.
class CRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(CRules, YieldsTheDeclarations) { expect_case("c", GetParam(), "src/sample.c"); }

// Rows hold the kind, qualified name, parent, and the zero-based line and column of the name. A
// declaration inside another's text is qualified by it: in `typedef struct point{int x;} point_t;`
// the typedef spans the statement, so point_t at column 29 has no parent and the struct at column
// 15 becomes point_t.point. A parameter list makes a method only if it is what wraps the name
// first: `int (*get_handler(void))(int)` is one, `int (*handler)(int)` gives no row. Cases whose
// text the grammar cannot read in full name STATE_PARTIAL after their rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, CRules,
    ::testing::Values(
        DeclCase{"prototype_and_definition_are_two_methods",
                 "int add(int a, int b);\nint add(int a, int b) { return a + b; }\n",
                 {{"METHOD", "add", "", 0, 4}, {"METHOD", "add", "", 1, 4}}},
        DeclCase{
            "the_wrapper_nearest_the_name_decides",
            "int *make(void);\n"
            "int (*handler)(int);\n"
            "int (*get_handler(void))(int);\n"
            "int (*table[3])(int);\n"
            "int (fn)(int);\n",
            {{"METHOD", "make", "", 0, 5}, {"METHOD", "get_handler", "", 2, 6}, {"METHOD", "fn", "", 4, 5}}},
        DeclCase{"typedef_names_a_type_whatever_the_declarator",
                 "typedef int (*handler_t)(int);\n"
                 "typedef int a_t, b_t;\n"
                 "typedef unsigned long size_type;\n",
                 {{"TYPE", "handler_t", "", 0, 14},
                  {"TYPE", "a_t", "", 1, 12},
                  {"TYPE", "b_t", "", 1, 17},
                  {"TYPE", "size_type", "", 2, 22}}},
        DeclCase{"typedef_of_several_names_declares_each_beside_the_first",
                 "typedef struct {int x;} rec, *rec_ptr;\n"
                 "int f(void), g(void);\n",
                 {{"TYPE", "rec", "", 0, 24}, {"TYPE", "rec_ptr", "", 0, 30}, {"METHOD", "f", "", 1, 4}}},
        DeclCase{"a_typedef_keyword_taken_by_a_macro_call_still_declares_its_names",
                 "DECLARE_THINGS(X)\ntypedef struct a_st A, *A_ptr;\n"
                 "DECLARE_THINGS(Y)\nstruct b_st *b;\n",
                 {{"TYPE", "A", "", 1, 20}, {"TYPE", "A_ptr", "", 1, 24}},
                 STATE_PARTIAL},
        DeclCase{"objects_are_never_declarations",
                 "int x;\nint arr[4];\nint *p;\nint y = 3;\n"
                 "void f(void) { int local = 1; char buf[8]; int (*cb)(int) = 0; }\n",
                 {{"METHOD", "f", "", 4, 5}}},
        DeclCase{
            "struct_forward_pointer_and_self_reference",
            "struct node;\nstruct node *head;\nstruct node { struct node *next; };\n",
            {{"TYPE", "node", "", 0, 7}, {"TYPE", "node", "", 2, 7}, {"TYPE", "node.node", "node", 2, 21}}},
        DeclCase{"typedef_comes_before_the_struct_it_defines",
                 "typedef struct point{int x;} point_t;\n",
                 {{"TYPE", "point_t", "", 0, 29}, {"TYPE", "point_t.point", "point_t", 0, 15}}},
        DeclCase{"struct_in_a_parameter_belongs_to_the_prototype",
                 "void draw(struct shape *s);\n",
                 {{"METHOD", "draw", "", 0, 5}, {"TYPE", "draw.shape", "draw", 0, 17}}},
        DeclCase{"unnamed_struct_with_a_variable_yields_nothing", "struct { int x; } origin;\n", {}},
        DeclCase{"declarations_in_a_function_body_are_qualified_by_it",
                 "void f(void) {\n  struct s { int v; };\n  int g(int);\n}\n",
                 {{"METHOD", "f", "", 0, 5}, {"TYPE", "f.s", "f", 1, 9}, {"METHOD", "f.g", "f", 2, 6}}},
        DeclCase{"only_the_first_declarator_of_a_statement_counts",
                 "int f(void), g(void);\n",
                 {{"METHOD", "f", "", 0, 4}}},
        DeclCase{"unions_and_enums_with_and_without_bodies",
                 "union u { int a; float b; };\nenum color { RED, GREEN };\nenum color c;\n"
                 "enum color paint(enum color c);\n",
                 {{"TYPE", "u", "", 0, 6},
                  {"TYPE", "color", "", 1, 5},
                  {"METHOD", "paint", "", 3, 11},
                  {"TYPE", "paint.color", "paint", 3, 22}}},
        DeclCase{"calling_conventions_are_not_declarators",
                 "void __cdecl f(void);\n"
                 "void (__cdecl *pf)(void);\n"
                 "typedef void (__stdcall *PFN)(void);\n"
                 "void (__stdcall g)(void);\n",
                 {{"METHOD", "f", "", 0, 13}, {"TYPE", "PFN", "", 2, 25}, {"METHOD", "g", "", 3, 16}}},
        DeclCase{"attributes_are_looked_through",
                 "__attribute__((noreturn)) void fail(void);\nint [[gnu::unused]] x;\n",
                 {{"METHOD", "fail", "", 0, 31}}},
        DeclCase{"a_prototype_whose_parameters_a_macro_follows_is_a_method",
                 "extern int f (int a) __THROW;\n"
                 "static struct rec g (void) attribute_hidden;\n"
                 "void h (int a) __THROW __nonnull ((1, 2));\n"
                 "int __THROW;\n"
                 "void (*cb) (int) hook;\n",
                 {{"METHOD", "f", "", 0, 11}, {"METHOD", "g", "", 1, 18}, {"METHOD", "h", "", 2, 5}},
                 STATE_PARTIAL},
        // glibc's struct pthread: the grammar cannot read a member list
        // that holds a macro of many lines with a comment in it, and leaves
        // the key, the name and the list in an error node.
        DeclCase{"a_struct_whose_body_the_grammar_could_not_read_is_a_type",
                 "struct pthread\n{\n#if HAVE_PREV\n# define ENQUEUE_MUTEX_BOTH(mutex, val)\t\t      \\\n"
                 "  do {\t\t\t\t\t\t\t\t\t      \\\n      {\t\t\t\t\t\t\t\t\t      \\\n"
                 "\t\t\t\t\t\t\t\t\t      \\\n\trunp->__next = next->__next;\t\t\t\t\t      \\\n"
                 "\t/* Ensure that we remove the entry from the list before we change the \\\n"
                 "\t   __next pointer of the entry, which is read by the kernel.  */      \\\n"
                 "\t    __asm (\"\" ::: \"memory\");\t\t\t\t\t      \\\n      }\t\t\t\t\t\t\t\t\t      \\\n"
                 "  } while (0)\n#endif\n} __attribute ((aligned (TCB_ALIGNMENT)));\n\n"
                 "int run (struct pthread *pd);\n",
                 {{"TYPE", "pthread", "", 0, 7}, {"METHOD", "run", "", 16, 4}, {"TYPE", "run.pthread", "run", 16, 16}},
                 STATE_PARTIAL},
        // glibc's nptl/pthread_create.c: the grammar reads the macro call
        // as a function's declarator, what follows as its old-style
        // parameter declarations, and leaves late_init's head in an error.
        DeclCase{"a_function_after_macro_calls_without_semicolons_is_named_by_its_own_head",
                 "int events;\nlibc_hidden_proto (events)\nlibc_hidden_data_def (events)\n\n"
                 "struct pthread *last;\nlibc_hidden_proto (last)\nlibc_hidden_data_def (last)\n\n"
                 "#ifdef SHARED\nstruct rtld_global *rtld = &_rtld_global;\n#endif\n\n"
                 "const char version[] = VERSION;\nint helper (int);\n\n"
                 "static void\nlate_init (void)\n{\n  struct local { int n; } l;\n}\n\nint after (void);\n",
                 {{"METHOD", "late_init", "", 16, 0},
                  {"METHOD", "helper", "", 13, 4},
                  {"TYPE", "late_init.local", "late_init", 18, 9},
                  {"METHOD", "after", "", 21, 4}},
                 STATE_PARTIAL},
        DeclCase{"a_prototype_the_grammar_merged_into_the_one_before_is_a_method",
                 "extern int m1 (int a) attribute_hidden;\n"
                 "extern int m2 (int a) attribute_hidden;\n"
                 "int m3 (int a);\n"
                 "extern int m4 (int a) __THROW;\n"
                 "/* a comment */\n"
                 "DECLARE_CLASS (upper);\n",
                 {{"METHOD", "m1", "", 0, 11},
                  {"METHOD", "m2", "", 1, 11},
                  {"METHOD", "m3", "", 2, 4},
                  {"METHOD", "m4", "", 3, 11}},
                 STATE_PARTIAL},
        DeclCase{"a_macro_between_the_return_type_and_the_name_is_not_the_name",
                 "void\nattribute_hidden\n__check_pf (int a)\n{\n}\n"
                 "extern int attribute_hidden bar (int);\n"
                 "static inline int * attribute_hidden baz (void) { return 0; }\n"
                 "int *\nweak_const_function\n__h_errno_location (void)\n{\n  return &h_errno;\n}\n"
                 "T (void) { }\n"
                 "static void *\n__attribute__ ((noreturn))\nhandle_requests (void *arg)\n{\n  for (;;);\n}\n",
                 {{"METHOD", "__check_pf", "", 2, 0},
                  {"METHOD", "bar", "", 5, 28},
                  {"METHOD", "baz", "", 6, 37},
                  {"METHOD", "__h_errno_location", "", 9, 0},
                  {"METHOD", "handle_requests", "", 16, 0}},
                 STATE_PARTIAL},
        DeclCase{"a_macro_after_a_pointer_to_a_typedef_name_is_not_the_name",
                 "FILE *\nattribute_compat_text_section\n__old_tmpfile (void)\n{\n  return 0;\n}\n"
                 "#if SHLIB_COMPAT (libc, GLIBC_2_0, GLIBC_2_1)\n"
                 "FILE *\nattribute_compat_text_section\n_IO_old_fopen (const char *name, const char *mode)\n"
                 "{\n  return 0;\n}\n"
                 "FILE *\nattribute_compat_text_section\nold_tmpfile64 (void)\n{\n}\n"
                 "#endif\n"
                 "{\n}\n",
                 {{"METHOD", "__old_tmpfile", "", 2, 0},
                  {"METHOD", "_IO_old_fopen", "", 9, 0},
                  {"METHOD", "old_tmpfile64", "", 15, 0}},
                 STATE_PARTIAL},
        DeclCase{"a_macro_after_a_pointer_to_a_typedef_name_with_crlf_line_ends",
                 "FILE *\r\nattribute_compat_text_section\r\n__old_tmpfile (void)\r\n{\r\n  return 0;\r\n}\r\n",
                 {{"METHOD", "__old_tmpfile", "", 2, 0}},
                 STATE_PARTIAL},
        DeclCase{"macro_calls_without_semicolons_before_a_function_are_not_functions",
                 "int x;\n"
                 "libc_hidden_def (__tsearch)\nweak_alias (__tsearch, tsearch)\n\n\n"
                 "/* Find datum in search tree.  */\n"
                 "void *\n__tfind (const void *key, void *const *vrootp, __compar_fn_t compar)\n{\n"
                 "  node root;\n  node *rootp = (node *) vrootp;\n\n  if (rootp == NULL)\n    return NULL;\n"
                 "  while (*rootp != NULL)\n    {\n      root = *rootp;\n    }\n  return NULL;\n}\n"
                 "libresolv_hidden_def (ns_get32)\nstrong_alias (ns_get32, __ns_get32)\n\n"
                 "void\nns_put16(u_int src, u_char *dst) {\n\tNS_PUT16(src, dst);\n}\n",
                 {{"METHOD", "__tfind", "", 7, 0}, {"METHOD", "ns_put16", "", 24, 0}},
                 STATE_PARTIAL},
        DeclCase{"a_prototype_before_a_macro_call_without_a_semicolon_is_declared",
                 "extern int f (int) __THROW;\nlibc_hidden_proto (f)\nextern int g (int);\n",
                 {{"METHOD", "f", "", 0, 11}, {"METHOD", "g", "", 2, 11}},
                 STATE_PARTIAL},
        DeclCase{"lines_of_macro_calls_without_semicolons_declare_no_function",
                 "libc_hidden_proto (exit)\nlibc_hidden_proto (abort)\nlibc_hidden_proto (getenv)\n"
                 "extern __typeof (secure_getenv) __libc_secure_getenv;\n"
                 "libc_hidden_proto (__libc_secure_getenv)\nlibc_hidden_proto (bsearch)\nlibc_hidden_proto (qsort)\n"
                 "extern __typeof (qsort_r) __qsort_r;\n"
                 "libc_hidden_proto (__qsort_r)\nlibc_hidden_proto (lrand48_r)\nlibc_hidden_proto (wctomb)\n"
                 "\nextern void __srandom (unsigned int __seed);\n",
                 // The grammar takes the prototype after the calls into the
                 // same error, where no rule reads it yet.
                 {},
                 STATE_PARTIAL},
        DeclCase{"a_struct_union_or_enum_after_a_macro_line_is_a_type",
                 "__BEGIN_DECLS\n\nstruct aliasent\n  {\n    char *alias_name;\n  };\n"
                 "extern void setaliasent (void) __THROW;\n"
                 "BEGIN_M\nunion number { int i; double d; };\n"
                 "libc_hidden_proto (f)\nenum idna_class\n{\n  idna_ascii,\n  idna_other\n};\n",
                 {{"TYPE", "aliasent", "", 2, 7},
                  {"METHOD", "setaliasent", "", 6, 12},
                  {"TYPE", "number", "", 8, 6},
                  {"TYPE", "idna_class", "", 10, 5}},
                 STATE_PARTIAL},
        DeclCase{"a_function_that_a_macro_wraps_or_names_is_named_by_its_own_name",
                 "int __NTH (atoi (const char *p))\n{\n  return 0;\n}\n"
                 "extern int __REDIRECT (fgetpos, (FILE *s, fpos_t *p), fgetpos64);\n"
                 "extern FILE *__REDIRECT (tmpfile, (void), tmpfile64)\n  __wur;\n"
                 "int Register (handler);\n",
                 {{"METHOD", "atoi", "", 0, 11},
                  {"METHOD", "fgetpos", "", 4, 23},
                  {"METHOD", "tmpfile", "", 5, 25},
                  {"METHOD", "Register", "", 7, 4}},
                 STATE_PARTIAL},
        DeclCase{"a_definition_returning_a_struct_declares_only_the_function",
                 "struct point origin(void) { struct point p = {0}; return p; }\n",
                 {{"METHOD", "origin", "", 0, 13}}}),
    [](const auto& info) { return info.param.label; });

TEST(CRulesSpans, DeclarationCoversTheWholeStatement) {
  // The second statement declares an object, which gives no symbol, so the list holds add alone
  // and index 0 can be read once its size has been asserted.
  const std::string source = "static int add(int a, int b);\nint sum;\n";
  const ParsedSyntax parsed = extract_source("c", source);
  ASSERT_EQ(parsed.symbols.size(), 1u);
  const SyntaxSymbol& add = parsed.symbols[0];
  EXPECT_EQ(add.name, "add");
  // The declaration starts at the storage class, not at the return type or the name, so `static`
  // is part of it.
  EXPECT_EQ(add.declaration.start_byte, 0);
  // End offsets are exclusive. The first line has 29 bytes with its ";" at offset 28, so an end
  // equal to the offset of the line end takes in the ";" but not the line end itself.
  EXPECT_EQ(add.declaration.end_byte, static_cast<long long>(source.find('\n')));  // ";" included
  // The selection is the name alone: `static ` takes 7 bytes and `int ` 4, so add covers bytes 11
  // to 14. Extending the declaration's span must not move these two values.
  EXPECT_EQ(add.selection.start_byte, 11);
  EXPECT_EQ(add.selection.end_byte, 14);
}

TEST(CRulesPartial, BrokenDeclaratorYieldsNothingAndTheRestIsKept) {
  // The missing ")" is inserted by the parser; the declarations after it stay.
  const std::string source = "int broken(int a;\nstruct after { int x; };\nint fine(void);\n";
  const ParsedSyntax parsed = extract_source("c", source);
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  expect_invariants(parsed, source);
  const std::vector<DeclRow> rows = rows_of(parsed);
  // Each search compares a whole DeclRow, so kind, name, parent and position must all match. The
  // empty parent matters here: it shows that the declarations after the unclosed parameter list
  // are not taken as nested in it, as a struct inside a parameter list would be.
  EXPECT_NE(std::find(rows.begin(), rows.end(), DeclRow{"TYPE", "after", "", 1, 7}), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), DeclRow{"METHOD", "fine", "", 2, 4}), rows.end());
}

TEST(CRulesPartial, AFunctionWhoseBlockTheGrammarLostIsDeclaredAndItsAssignmentsAreNot) {
  // Two macro lines without ";" make the grammar lose the block of find:
  // its head and "{" end up in an error node, and `root = DEREF (rootp);`
  // parses as a declaration of type root whose "=" sits in an error node
  // before a function declarator DEREF. find is declared from its type to
  // its closing brace; in C and C++ alike no prototype comes of DEREF.
  const std::string source =
      "int f (int a)\n{\n  return a;\n}\nhidden_def (f)\nweak_alias (f, g)\n\n"
      "void *\nfind (void **rootp)\n{\n  node root;\n  node *p = (node *) rootp;\n\n"
      "  if (p == NULL)\n    return NULL;\n\n  root = DEREF (rootp);\n  return root;\n}\n";
  // The same text goes through both grammars. The checks up to the language test hold for each of
  // them; those after it, on the recovered head and span of find, are made for C only.
  for (const std::string language : {"c", "cpp"}) {
    SCOPED_TRACE(language);
    const ParsedSyntax parsed = extract_source(language, source);
    EXPECT_EQ(parsed.state, STATE_PARTIAL);
    expect_invariants(parsed, source);
    const std::vector<DeclRow> rows = rows_of(parsed);
    // f stands before the macro lines, so losing the block of find must not cost the intact
    // definition ahead of it.
    EXPECT_NE(std::find(rows.begin(), rows.end(), DeclRow{"METHOD", "f", "", 0, 4}), rows.end());
    // The search covers the qualified name, so DEREF is caught as a top-level function and also as
    // a declaration nested in another one, such as find.DEREF.
    for (const DeclRow& row : rows) EXPECT_EQ(row.qualified_name.find("DEREF"), std::string::npos) << row;
    if (language != "c") continue;
    const auto find = std::find_if(parsed.symbols.begin(), parsed.symbols.end(),
                                   [](const SyntaxSymbol& symbol) { return symbol.name == "find"; });
    // The fatal form ends the test when find is absent, since the lines below dereference the
    // iterator and must not do so at the end of the list.
    ASSERT_NE(find, parsed.symbols.end());
    EXPECT_EQ(find->kind, DescriptorKind::METHOD);
    EXPECT_EQ(find->selection.start_line, 8);
    // The first "void *" in the source is the return type of find. The parameter `void **rootp`
    // also matches the text but comes later, so the search gives the start wanted here.
    EXPECT_EQ(find->declaration.start_byte, static_cast<std::int64_t>(source.find("void *")));
    // The source ends in "}" and a line end. With an exclusive end, size() - 1 lies just past the
    // closing brace, so the declaration takes in the whole lost block without the final line end.
    EXPECT_EQ(find->declaration.end_byte, static_cast<std::int64_t>(source.size() - 1));
  }
}

// Large headers installed with the build's libraries. ".h" is C.
TEST(CRulesRealFiles, SystemHeadersKeepInvariants) {
  // Each entry gives a path, a function that must be found there, and the least number of methods
  // expected. The numbers are lower bounds because the installed library version decides how many
  // prototypes a header holds.
  for (const RealSource& header : {RealSource{"/usr/include/sqlite3.h", "sqlite3_open_v2", 250},
                                   RealSource{"/usr/include/zstd.h", "ZSTD_compress", 60}}) {
    SCOPED_TRACE(header.path);
    // The language is passed to the extraction by hand below, so this check ties that choice to
    // the path: a header ending in ".h" has to map to "c". As a fatal check it ends the whole
    // test, not just this turn of the loop.
    ASSERT_EQ(language_for_path(header.path), std::optional<std::string>("c"));
    const ParsedSyntax parsed = expect_real_source("c", header.path);
    // The landmark guards against a count reached by wrong names: enough methods could be found
    // while a well-known prototype is missed.
    EXPECT_TRUE(has_row(parsed, DescriptorKind::METHOD, header.landmark));
    EXPECT_GE(count_kind(parsed, DescriptorKind::METHOD), header.min_methods);
  }
}

// Runs of glibc prototypes that a macro follows, which the grammar cannot
// read one by one:
//   - in stdio.h it reads them, with their ";"s and the #ifdef lines between
//     them, as one error node: each is a function declared from `extern` to
//     its ";";
//   - in stdlib.h it reads each as more of the declarator of the one before,
//     also after the ")" of a `__nonnull ((3, 4, 5))` it could not close
//     (mblen, fcvt_r) or the words after it (posix_openpt, after
//     `__nonnull ((1, 2, 3)) __wur;` and an #ifdef line), and where a later
//     inline definition gives the whole run a body (strtod_l, before
//     `__NTH (atoi (...)) {`), or an error node
//     takes the run with the rest of the header after it (snprintf,
//     vsnprintf, unistd.h's getdomainname): each declared from its first
//     word to its own ";", the inline definition by the name its macro
//     wraps.
TEST(CRulesRealFiles, PrototypesTheGrammarRunsTogetherAreEachDeclared) {
  // A case lists functions that must each be found in one header. They are picked from the places
  // described above, where a prototype sits in an error node or in the declarator of its
  // neighbour, so a new recovery rule should bring a name that depends on it.
  struct Case {
    const char* path;
    std::vector<std::string> names;
    // When false, a name is still checked for kind, parent and selection, but not for the text its
    // declaration spans.
    bool own_statement;  // each declaration spans its own prototype
  };
  const Case cases[] = {
      {"/usr/include/stdio.h",
       {"clearerr", "feof", "ferror", "clearerr_unlocked", "feof_unlocked", "ferror_unlocked", "ftell", "flockfile",
        "snprintf", "vsnprintf"},
       true},
      {"/usr/include/stdlib.h", {"mblen", "fcvt_r", "qfcvt_r", "strtod_l", "strtof_l", "strtold_l", "posix_openpt"},
       true},
      {"/usr/include/unistd.h", {"getdomainname"}, true},
  };
  for (const Case& c : cases) {
    // The text is read here as well because the spans are byte offsets into it: the checks below
    // cut the declared text out of this string. It must be the same bytes the extraction saw, with
    // no change of line ends or encoding.
    const std::string source = read_source_file(c.path);
    const ParsedSyntax parsed = expect_real_source("c", c.path);
    for (const std::string& name : c.names) {
      SCOPED_TRACE(std::string(c.path) + " " + name);
      // The first symbol of that name is taken. Where a header declares a function and defines it
      // inline further down, the checks apply to whichever comes first in the list of symbols.
      const auto found = std::find_if(parsed.symbols.begin(), parsed.symbols.end(),
                                      [&](const SyntaxSymbol& symbol) { return symbol.name == name; });
      ASSERT_NE(found, parsed.symbols.end());
      EXPECT_EQ(found->kind, DescriptorKind::METHOD);
      // The grammar may place a prototype inside the declarator of the one before it. Qualifying
      // it by that neighbour would give it a parent, so an absent parent shows that the run was
      // split into separate top-level functions.
      EXPECT_FALSE(found->parent_symbol.has_value());
      // The compared length is the name plus two bytes for " (", the way these headers write a
      // parameter list. For feof that is the 6 bytes "feof (", so a selection that starts at
      // feof_unlocked, or at a mention of the name in other text, does not match.
      EXPECT_EQ(source.compare(found->selection.start_byte, name.size() + 2, name + " ("), 0);
      if (!c.own_statement) continue;
      // substr takes a length, hence the difference of the two offsets; the end is exclusive, so
      // the piece stops right after the last byte declared.
      const std::string declared = source.substr(found->declaration.start_byte,
                                                 found->declaration.end_byte - found->declaration.start_byte);
      EXPECT_TRUE(declared.starts_with("extern ")) << declared;
      EXPECT_TRUE(declared.ends_with(";")) << declared;
      // Together with the check that the text ends in ";", a count of one puts the only semicolon
      // at the very end. A span that ran on into the next prototype would hold two, and one that
      // began in the prototype before would hold that one's ";" as well.
      EXPECT_EQ(std::count(declared.begin(), declared.end(), ';'), 1) << declared;
      // The three checks above would also pass for the span of a neighbouring prototype. Finding
      // the name with its parameter list inside the text ties the span to this function.
      EXPECT_NE(declared.find(name + " ("), std::string::npos) << declared;
    }
  }
  // No macro that wraps a prototype is a function; atoi's inline
  // definition, which ends stdlib.h's run, is atoi's with its body.
  for (const char* path : {"/usr/include/stdio.h", "/usr/include/stdlib.h", "/usr/include/unistd.h"}) {
    // The check goes over every symbol, types included. Wrapping macros such as __NTH or
    // __REDIRECT have no lowercase letter, so a symbol named after one fails, while a name like
    // atoi or __old_tmpfile passes on its first lowercase letter.
    for (const auto& symbol : expect_real_source("c", path).symbols) {
      EXPECT_TRUE(std::any_of(symbol.name.begin(), symbol.name.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
          << path << " " << symbol.name;
    }
  }
  const std::string stdlib = read_source_file("/usr/include/stdlib.h");
  const ParsedSyntax parsed = expect_real_source("c", "/usr/include/stdlib.h");
  // The header holds both a prototype of atoi and an inline definition, so the name alone does not
  // tell them apart. The definition is the one whose declaration begins with __extern_inline,
  // which is the 15 bytes compared. This also requires the span to start at that macro and not at
  // the return type or at `__NTH`.
  const auto inline_atoi = std::find_if(parsed.symbols.begin(), parsed.symbols.end(), [&](const SyntaxSymbol& s) {
    return s.name == "atoi" && stdlib.compare(s.declaration.start_byte, 15, "__extern_inline") == 0;
  });
  // If the definition were named after its macro, or started at another word, no symbol would
  // match; the test has to stop before the iterator is used.
  ASSERT_NE(inline_atoi, parsed.symbols.end());
  // The end is exclusive, so the last byte of the declaration is one before it. A "}" there shows
  // that the body belongs to atoi; a prototype would end in ";". The cast comes first because the
  // offset is signed and the string index is not.
  EXPECT_EQ(stdlib[static_cast<std::size_t>(inline_atoi->declaration.end_byte) - 1], '}');
}

TEST(CRulesRealFiles, TruncatedHeaderPrefixesKeepInvariants) {
  // A cut can fall anywhere, for instance inside a comment or a parameter list, so text that
  // breaks off must still give well-formed records. The result has to be above 8, which keeps the
  // test from passing on an empty or nearly empty run.
  EXPECT_GT(extract_truncations("c", read_source_file("/usr/include/zstd.h"), 16), 8);
}

}  // namespace
}  // namespace trevik::syntax::testing
