// How the web server ranks matching lines and files, as code-search engines
// do: a line holding more of the query's terms first; then, per term, a
// match that is a whole identifier before one inside a longer identifier;
// and a match where the identifier is declared (a function, type, method,
// field or variable) before a use.
//
// Declarations are found by a cheap rule over the line's text alone, at
// query time (no parse, nothing stored in the shard):
//  - the word before the identifier declares (def, class, func, fn,
//    function, struct, interface, type, const, let, var, ...), or a Go
//    method's receiver does ("func (t *T) Name("); after struct, union or
//    enum only where the end of the line, "{", ":", "<", "(" or ";" follows
//    the name, so "struct stat st" and "(struct node *n)" are uses; a Ruby
//    singleton method's object may stand between "def" and the name ("def
//    self.name", "def Base64.encode"); a declaring word is itself declared
//    only where a function's name stands, after "def" or, in the C family,
//    "function" ("def sub", "def self.interface", "function define("), so
//    that "export interface Options" declares Options alone; a Rust
//    macro's name follows "macro_rules!";
//  - in languages of the C family (all but Python, Ruby, shell and SQL):
//    the identifier is preceded only by type and modifier words ("public
//    static int parseInt(", "std::string Foo::bar(", "private final Gson
//    gson;") and followed by "(", "=" or ";"; scopes alone are no type
//    words ("std::sort(", "static::check(" are calls), the name they
//    qualify is judged as if they were not there; or it starts a C or C++
//    line at column 0, maybe after its scopes, followed by "(" on a line not
//    ending in ";" (a definition with its return type on the line above:
//    "Shard::load(const std::string& path) {"); or it is a typedef's name,
//    followed by ";" after the "}" that closes its struct ("} Length;") or
//    after a type that a macro builds ("typedef Array(T) TArray;"), by the
//    "[" of an array type or by the ")" of "(*name)", a function pointer's;
//    or it is the alias that "using Name =" declares ("using namespace std;"
//    declares nothing); or,
//    indented, it is followed by "(" on a line that ends in "{" or holds
//    "):" (a JavaScript or TypeScript method); neither rule holds in Go or
//    Rust, whose functions always take a declaring word, so that
//    "Inspect(n, func(n Node) bool {" and "Some(x) => {" are uses;
//  - at column 0, it is followed by "=" (a module-level constant), but not
//    by a dotted path that ends in the name itself ("isfuture =
//    base_futures.isfuture" re-exports what another module defines);
//  - in the C family, it ends a dotted path given a function, as CommonJS
//    code defines its exports and methods ("exports.parse = function (",
//    "Foo.prototype.bar = async (x) =>"); while "const x = require('x')"
//    and "var resolve = path.resolve;" (after const, let or var) import or
//    alias what another module defines and declare nothing;
//  - after a declaring word and the scopes that qualify the name ("class
//    Reline::History < Array", "namespace testing::internal {");
//  - after "class" or "struct" and a macro's name in capitals, where the
//    line ends or "{", a base list or "final" follows ("class GTEST_API_
//    UnitTest {").
// A comment line ("//", "/*", "* ", and "#" outside the C family) declares
// nothing, nor does a name inside a string literal or after a comment opened
// earlier on its line (errorf("bad interface encoding"), "x = 1  # def f"), nor does a C or C++ forward declaration ("class Foo;", "friend
// class ::ns::Foo;"): the definition ranks above them. A C or C++ function's
// prototype declares it, but its match scores below the definition's
// (FORWARD_DECLARED_WORD_SCORE): a ";" ends its parameter list, on its line
// or a line after it, where a definition's opens a "{".
// Words that start statements (return, new, if, else, await, ...) never
// count as types, nor as names declared but right after a declaring word
// ("fn new", "def print") or after type and modifier words ("public void
// print(", "static Date from(").
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace trevik::zoekt {

// Scores of one match, by kind; a line's score adds TERM_SCORE for each
// distinct term it holds and the best match score of each.
inline constexpr double TERM_SCORE = 10000;
inline constexpr double DECLARED_WORD_SCORE = 500;  // whole identifier, declared here
// Whole identifier of a C or C++ function declared by a prototype: below its
// definition, above its uses.
inline constexpr double FORWARD_DECLARED_WORD_SCORE = 350;
inline constexpr double WORD_SCORE = 200;           // whole identifier
inline constexpr double DECLARED_PART_SCORE = 60;   // part of an identifier declared here
inline constexpr double WORD_EDGE_SCORE = 20;       // starts or ends an identifier
inline constexpr double INSIDE_SCORE = 0;           // inside an identifier

// What the rules above ask of a file's language, told from its zoekt
// language name ("Go", "C++", "" when unknown) once for the file rather
// than at each of its matches.
struct LanguageRules {
  explicit LanguageRules(std::string_view name);
  bool c_family = true;  // all but Python, Ruby, Shell and SQL
  bool c_or_cpp = false;
  bool unknown = false;  // no language name
  bool python = false;
  bool ruby = false;
  bool shell = false;
  bool rust = false;
  // Go and Rust: functions and methods are always brought in by a declaring
  // word ("func", "fn"), so that a name before "(" without one is called, as
  // in "Inspect(n, func(n Node) bool {" or "Some(x) => {", and type words
  // before a name do not declare it ("thread::spawn(move || {").
  bool keyword_only = false;
};

// True when the identifier line[begin, end) is declared on this line, by the
// rule above; `language` is the file's zoekt language name ("Go", "C++",
// "" when unknown). `begin` and `end` must delimit a whole identifier.
bool declares(std::string_view line, std::size_t begin, std::size_t end, const LanguageRules& language);
bool declares(std::string_view line, std::size_t begin, std::size_t end, std::string_view language);

// The score of the match line[begin, end) (begin < end <= line.size()),
// one of the constants above. `following` is the text after the line: a C
// or C++ prototype whose parameters run on over the next lines is told from
// a definition by what follows them there.
double match_score(std::string_view line, std::size_t begin, std::size_t end, const LanguageRules& language,
                   std::string_view following = {});
double match_score(std::string_view line, std::size_t begin, std::size_t end, std::string_view language,
                   std::string_view following = {});

}  // namespace trevik::zoekt
