// Definition candidates for a bare or dotted name: genuine SCIP definitions
// and syntax declarations of files without SCIP definition coverage. The two
// lists never describe the same declaration. QueryService::resolve_definition
// joins them; they are public so that each provider can be measured alone.
//
// Ownership: the connection belongs to the caller and is only read; the
// candidates own their strings. The SCIP provider uses the process-wide
// name-map cache of `symbols/symbols.hpp`.
// Threads: any thread, one connection per thread at a time.
// Errors: a database error (a missing table, a closed connection) reaches the
// caller as common::SqliteError; a name without matches is an empty list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "orvello/read.hpp"
#include "symbols/symbols.hpp"

namespace trevik::query {

// The symbol's first definition occurrence by (path, start line, start
// character); none for a symbol this snapshot never defines (one from a
// dependency or the standard library).
std::optional<models::Location> first_definition(common::Database& conn, const std::string& symbol);

// SCIP symbols matching `query` by dotted suffix that have at least one
// definition occurrence; each located at its first definition by (path,
// start line, start character). Needs the converter's tables.
std::vector<symbols::Candidate> genuine_scip_candidates(common::Database& conn, const std::string& query);

// SCIP symbols that a name qualified by a module names, as code names what
// a package re-exports (asyncio.Future for Future of asyncio/futures.py,
// concurrent.futures.ThreadPoolExecutor): the name after some qualifier, in
// the plain spelling, is the symbol's whole name within its module
// (symbols::name_in_module), and that qualifier names the folder or the file
// of the symbol's first definition. Qualifiers before it are not compared;
// the longest such name that matches anything is the answer. Each candidate
// is located at its first definition; symbols without one are left out.
std::vector<symbols::Candidate> module_qualified_scip_candidates(common::Database& conn,
                                                                const std::string& query);

// Syntax declarations matching `query` in files whose scip_definition is 0,
// located at their identifiers. Needs the syntax tables.
std::vector<symbols::Candidate> syntax_candidates(common::Database& conn, const std::string& query);

// Syntax declarations of files without SCIP definition coverage that
// `query` names, as orvello::find_syntax_matches finds them (`plain_names`
// as there). A name spelled from the global scope with a leading "::", as
// C++ and Ruby write it (::testing::Test), names only the declaration
// qualified exactly so, in the plain spelling, and never one in a scope of
// the same name further in (my_ns::testing::Test). With `plain_names`, a
// qualified name that matches nothing is read as qualified by a module: a
// qualifier that names the declaring file or one of its folders, followed by
// the declaration's whole qualified name (env::var for `var` in env.rs,
// io::BufReader::fill_buf for BufReader<R>.fill_buf in
// io/buffered/bufreader.rs). Of the declarations so named, those whose file
// paths the qualifiers spell most nearly are kept (std::fs::File names the
// File of std/src/fs.rs, not that of std/src/sys/unix/fs.rs). A PHP name
// with a namespace (\App\Models\User::save) reads as the declaration rules
// qualify it (App.User.save); where `working_copy` holds a file's indexed
// text, its declarations' whole namespaces are read from it, so that every
// part of the name must be theirs and a name may begin inside a namespace
// (Models\User::save, as code writes it after a use statement).
// Last, a name in Go's own spelling is read as the dotted name: a receiver
// type in parentheses ((*Server).Serve) and a package's import path
// (net/http.Server) as the declarations are qualified (http.Server.Serve,
// http.Server).
// With `covered_files`, the declarations of files with SCIP definition
// coverage are matched too.
std::vector<orvello::SyntaxMatch> syntax_matches(common::Database& conn, const std::string& query,
                                                 bool plain_names, bool covered_files = false,
                                                 const std::optional<std::filesystem::path>& working_copy = {});

// Whether `c` may stand in a name as code writes it (letters, digits, '_',
// '$').
bool is_name_character(char c);

// Whether the syntax declaration `symbol` (a syntax identifier) of a C or
// C++ file names a function or a type without defining it, as
// RankedCandidates below tells them apart (a prototype only where
// `working_copy` still holds the file's indexed bytes); false for any other
// declaration.
// A typedef defines its name: never, whatever it ends with.
bool declares_without_defining(common::Database& conn, const std::string& symbol,
                               const std::optional<std::filesystem::path>& working_copy);
// The tag type, with its keyword (struct _object), that the C or C++
// typedef `symbol` names when the typedef has no body of its own (typedef
// struct _object PyObject;); none for any other declaration, or where
// `working_copy` no longer holds the file's indexed bytes.
std::optional<std::string> typedef_tag(common::Database& conn, const std::string& symbol,
                                       const std::optional<std::filesystem::path>& working_copy);
// Of `candidates`, all of one name, the overloads that a call's argument
// list `arguments` (the text between its parentheses: int, Month, int, or
// values) chooses: those whose parameters are of the types given, one by one
// (a type may be written plain or qualified, java.time.Month, and with the
// parameter's name, int year); when none is, those that take as many
// arguments; when none does either, all of them. A parameter list is read
// from the text of a syntax declaration's file, only where `working_copy`
// still holds the bytes the snapshot was built from; when some candidate's
// list cannot be read so (a SCIP candidate, a changed file, a type), all of
// them are kept.
std::vector<symbols::Candidate> overloads_taking(common::Database& conn, std::vector<symbols::Candidate> candidates,
                                                 std::string_view arguments,
                                                 const std::optional<std::filesystem::path>& working_copy);

// The supertypes that the class or interface `type` (a syntax identifier
// of a type declaration) names in its header, as written there and in that
// order: after extends and implements (Java, PHP, TypeScript, JavaScript),
// after a colon (Kotlin, C#, Swift, C++), after "<" (Ruby), between the
// parentheses (Python, leaving out object, which every class derives from);
// before them, as method lookup takes them first, the
// modules and traits its body mixes in (Ruby's include, prepend and extend,
// the module included last first; PHP's use). Read from `working_copy` only where the file still
// holds the bytes the snapshot was built from; empty for a declaration of
// any other language or kind, or one whose header cannot be read so.
std::vector<std::string> declared_supertypes(common::Database& conn, const std::string& type,
                                             const std::optional<std::filesystem::path>& working_copy);

// A supertype that the header of a type the SCIP data defines names, as
// written there, with the SCIP type it names: none where no type of the
// snapshot, or no single one nearest the header, bears the name.
struct WrittenScipSupertype {
  std::string written;
  std::optional<symbols::Candidate> type;
};

// The supertypes that the header of the SCIP type `type` names (as
// declared_supertypes reads them from the syntax declaration at its first
// definition), each found among the snapshot's SCIP types by its name as
// written, else, for a name qualified by what the code imports a module as
// (api_1.AbstractMessageReader of compiled CommonJS), by its last segment;
// the type nearest the header first (its file, its folder, then anywhere).
// An indexer may leave out a type edge that the header states (a class of
// a JavaScript file extending an import's export); this is the header's own
// word. Empty for a symbol that is no type the snapshot defines, or whose
// header cannot be read.
std::vector<WrittenScipSupertype> written_scip_supertypes(common::Database& conn, const std::string& type,
                                                          const std::optional<std::filesystem::path>& working_copy);

// The SCIP types whose headers name `type` as a supertype (written_scip_
// supertypes finds it among what they write), found through the occurrences
// of `type` on the lines of their own definitions, each once, in the order of
// those occurrences. An indexer may record no supertype of such a type at all
// (scip-python gives no symbol information to some classes), so its type
// edge is missing from `type`'s subtypes too.
std::vector<std::string> scip_types_naming_supertype(common::Database& conn, const std::string& type,
                                                     const std::optional<std::filesystem::path>& working_copy);

// Whether the SCIP type `type` is declared with the word `interface`
// (export interface SchemaCxt), read from `working_copy` where it still
// holds the indexed file.
bool declared_as_interface(common::Database& conn, const std::string& type,
                           const std::optional<std::filesystem::path>& working_copy);

// The parameter list of each of `candidates` as its declaration writes it
// (the text between the parentheses, each run of white space as one space),
// which overloads_taking takes back as the arguments that choose it; none
// for a candidate whose list cannot be read so (a SCIP candidate, a type, a
// file that `working_copy` no longer holds as indexed).
std::vector<std::optional<std::string>> written_parameter_lists(
    common::Database& conn, const std::vector<symbols::Candidate>& candidates,
    const std::optional<std::filesystem::path>& working_copy);

// The name of the type whose method the Go declaration `symbol` declares,
// as its receiver writes it without a pointer or type parameters (Stack
// for func (s *Stack[T]) Push); none for a declaration without a receiver,
// of another language, or one that `working_copy` no longer holds as
// indexed.
std::optional<std::string> go_receiver_type(common::Database& conn, const std::string& symbol,
                                            const std::optional<std::filesystem::path>& working_copy);

// The conditions under which Go builds the file of each of `candidates`:
// its //go:build line's expression, or else the operating system and
// architecture that its name ends with (roundtrip_js.go builds for js);
// none for a candidate of another language, a file built always, or one
// that `working_copy` no longer holds as indexed.
std::vector<std::optional<std::string>> go_build_conditions(
    common::Database& conn, const std::vector<symbols::Candidate>& candidates,
    const std::optional<std::filesystem::path>& working_copy);

// The place in the source that a stack trace's frame gives where a call's
// arguments stand (ThreadPoolExecutor.java:635, Parser.kt:12): a file name
// with an extension and a line number counted from one.
struct SourcePlace {
  std::string file_name;
  std::int64_t line = 0;
};
// `arguments` read as such a place; none when they are anything else.
std::optional<SourcePlace> stack_frame_place(std::string_view arguments);
// Of `candidates`, the syntax declarations of a file named `place`'s file
// name whose lines hold its line; all of them when none does or some
// candidate is no syntax declaration.
std::vector<symbols::Candidate> declarations_holding(common::Database& conn, std::vector<symbols::Candidate> candidates,
                                                     const SourcePlace& place);

// Of `candidates`, all Go methods of one name, those declared with a
// receiver when `name` spells one as a pointer ((*Rows).Next), which an
// interface's method never has; all of them when none is so declared or
// some candidate is not a Go declaration.
std::vector<symbols::Candidate> pointer_receiver_methods(common::Database& conn,
                                                         std::vector<symbols::Candidate> candidates,
                                                         std::string_view name);

// Of `candidates`, all Ruby methods of one name, those that the separator
// before the last part of `name` names as Ruby documentation writes it: "#"
// an instance method (Net::HTTP#get), "." or "::" a method of the class
// itself (Net::HTTP.get for def HTTP.get or def self.get). All of them when
// none is of that sort, the name has no qualifier, or some candidate is no
// Ruby method whose file `working_copy` still holds as indexed.
std::vector<symbols::Candidate> ruby_methods_named(common::Database& conn, std::vector<symbols::Candidate> candidates,
                                                   std::string_view name,
                                                   const std::optional<std::filesystem::path>& working_copy);

// A name's definition candidates as goToDefinition ranks them: the genuine
// SCIP candidates, then the syntax ones (SCIP candidates only when the
// snapshot has the converter's tables), stably ordered by dotted path when
// there are several; `first` holds the first `limit` of them, `total` their
// number. Only the declarations in `first` are read whole. With
// `plain_names`, the candidates that the plain spelling of the name finds
// ("::" and a member's "#" as ".", no type arguments in qualifiers; see
// orvello::FindSyntaxOptions): syntax ones, and SCIP ones when that
// spelling differs from the name as written. A name with a leading "::"
// finds the syntax declarations of syntax_matches alone. With
// `covered_files`, syntax declarations of files with SCIP definition
// coverage are candidates too (see syntax_matches).
//
// C and C++ name a declaration in many places that do not define it: a
// function's prototypes, and a struct, union, enum or class named without a
// body (a forward declaration, the type of a field or a parameter). When
// some candidates define the name, those C and C++ declarations are left
// out. A bodiless type is told from its span alone; a prototype is told
// from its text, read from `working_copy` (the repository's working copy)
// where the file still holds the bytes the snapshot was built from; without
// it a function declaration counts as a definition.
struct RankedCandidates {
  std::vector<symbols::Candidate> first;
  std::size_t total = 0;
};
RankedCandidates ranked_definition_candidates(common::Database& conn, const std::string& query,
                                              bool with_scip, std::size_t limit, bool plain_names = false,
                                              const std::optional<std::filesystem::path>& working_copy = {},
                                              bool covered_files = false);

// Whether `path` is a TypeScript declaration file (index.d.ts, types.d.mts),
// which gives the types of code defined elsewhere and holds no bodies.
bool is_declaration_file(std::string_view path);
// Whether scip-typescript's `symbol` is declared in such a file (its path
// descriptor names one: typings/`index.d.ts`/Command#).
bool symbol_of_declaration_file(std::string_view symbol);

// Whether the syntax declaration `inner`, the child of `outer`, declares
// the same thing under the same name, as a lookup of the name leaves it
// out: the named function expression of a JavaScript or TypeScript binding
// (X.prototype.m = function m() {}, whose value declares X.prototype.m.m)
// and the tag that a C or C++ typedef names after itself without a body
// (typedef struct Code Code;).
bool inner_twin(common::Database& conn, const syntax::SyntaxSymbol& inner, const syntax::SyntaxSymbol& outer);

}  // namespace trevik::query
