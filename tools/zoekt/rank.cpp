#include "zoekt/rank.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/text.hpp"

namespace trevik::zoekt {

namespace {

// Letters, digits, "_" and "$", and every byte of a UTF-8 sequence: a
// table, since the rules ask it of nearly every byte around every match.
constexpr std::array<bool, 256> WORD_BYTES = [] {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    table[static_cast<std::size_t>(byte)] = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                            (byte >= '0' && byte <= '9') || byte == '_' || byte == '$' ||
                                            byte >= 0x80;
  }
  return table;
}();

inline bool is_word_byte(char c) { return WORD_BYTES[static_cast<unsigned char>(c)]; }

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A fixed list of words, asked of every match's word and mostly of words
// it does not hold: the words are grouped by their first byte, so that a
// word is compared only with the listed words that start as it does, and
// only where the two are of one size. No list holds an empty word.
template <std::size_t N>
class WordList {
 public:
  constexpr explicit WordList(const std::array<std::string_view, N>& words) : words_(words) {
    std::sort(words_.begin(), words_.end());
    std::size_t at = 0;
    for (std::size_t byte = 0; byte < 256; ++byte) {
      group_[byte] = static_cast<std::uint8_t>(at);
      while (at < N && static_cast<unsigned char>(words_[at].front()) == byte) ++at;
    }
    group_[256] = static_cast<std::uint8_t>(N);
  }
  bool contains(std::string_view word) const {
    if (word.empty()) return false;
    const auto first = static_cast<unsigned char>(word.front());
    for (std::size_t i = group_[first]; i < group_[first + 1u]; ++i) {
      const std::string_view listed = words_[i];
      if (listed.size() != word.size()) continue;
      std::size_t k = 1;
      while (k < word.size() && listed[k] == word[k]) ++k;
      if (k == word.size()) return true;
    }
    return false;
  }

 private:
  static_assert(N < 256);
  std::array<std::string_view, N> words_;
  // Words starting with byte b are words_[group_[b], group_[b + 1]).
  std::array<std::uint8_t, 257> group_{};
};

// Words after which the next identifier is declared.
constexpr WordList DECLARING{std::array<std::string_view, 29>{
    "def",   "class", "func",   "fn",    "fun",       "function", "struct", "interface", "enum",    "type",
    "trait", "union", "module", "mod",   "namespace", "record",   "object", "protocol",  "typedef", "macro",
    "sub",   "proc",  "let",    "const", "var",       "val",      "define", "alias",     "delegate"}};

// Declaring words that may stand before a qualified name ("class A::B").
constexpr WordList SCOPED_DECLARING{std::array<std::string_view, 9>{
    "class", "module", "struct", "union", "enum", "namespace", "interface", "trait", "object"}};

// Words that start a statement or an expression: never a type before a name.
constexpr WordList NOT_TYPES{std::array<std::string_view, 40>{
    "return", "else",   "new",    "throw",  "throws", "await", "yield",   "delete",     "case",    "goto",
    "if",     "while",  "for",    "switch", "do",     "not",   "and",     "or",         "in",      "is",
    "typeof", "sizeof", "echo",   "print",  "assert", "raise", "del",     "import",     "from",    "as",
    "with",   "elif",   "except", "lambda", "defer",  "go",    "extends", "implements", "package", "using"}};

// Bytes that may stand in a run of type and modifier words before a name:
// "std::map<K, V>*", "java.util.List<String>[]", "@Override public".
bool is_type_byte(char c) {
  return is_word_byte(c) || is_blank(c) || c == '*' || c == '&' || c == '<' || c == '>' || c == ',' ||
         c == '[' || c == ']' || c == ':' || c == '.' || c == '@';
}

// A ":" outside a "::" separates a name from its type annotation ("name: Type").
bool lone_colon(std::string_view text, std::size_t i) {
  return text[i] == ':' && (i == 0 || text[i - 1] != ':') && (i + 1 >= text.size() || text[i + 1] != ':');
}

// The identifier ending at `end` (exclusive) after blanks are skipped
// backwards, or "" when another byte comes first; `start` receives where it begins.
std::string_view word_before(std::string_view line, std::size_t end, std::size_t& start) {
  while (end > 0 && is_blank(line[end - 1])) --end;
  start = end;
  while (start > 0 && is_word_byte(line[start - 1])) --start;
  return line.substr(start, end - start);
}


// True when every word of `prefix` may be a type or a modifier and there is one.
bool only_types(std::string_view prefix) {
  bool any = false;
  // The depth inside "<...>", where "?" is a wildcard and "extends" and
  // "super" bound a type parameter: "<T extends Comparable<? super T>>".
  int angles = 0;
  for (std::size_t i = 0; i < prefix.size();) {
    if (!is_word_byte(prefix[i])) {
      if (!is_type_byte(prefix[i]) && !(angles > 0 && prefix[i] == '?')) return false;
      if (lone_colon(prefix, i)) return false;
      angles += prefix[i] == '<' ? 1 : prefix[i] == '>' && angles > 0 ? -1 : 0;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < prefix.size() && is_word_byte(prefix[end])) ++end;
    if (angles == 0 && NOT_TYPES.contains(prefix.substr(i, end - i))) return false;
    any = true;
    i = end;
  }
  return any;
}

// Whether the declaring word at `start` opens a statement of a Python or
// Ruby line: only blanks, a ";", or a modifier ("async def", "private def")
// come before it. Elsewhere it is prose, as in a docstring's "Provide the
// class Message" or "a function handler".
bool opens_statement(std::string_view line, std::size_t start, const LanguageRules& language) {
  if (!language.python && !language.ruby) return true;
  std::size_t modifier_start = 0;
  const std::string_view modifier = word_before(line, start, modifier_start);
  if (!modifier.empty()) {
    const bool known = language.python ? modifier == "async"
                                            : modifier == "private" || modifier == "protected" ||
                                                  modifier == "public" || modifier == "module_function";
    if (!known) return false;
    start = modifier_start;
  }
  while (start > 0 && is_blank(line[start - 1])) --start;
  return start == 0 || line[start - 1] == ';';
}

// The start of the identifier at `begin` with the scopes that qualify it
// ("::testing::UnitTest", "ns::Foo").
std::size_t qualified_start(std::string_view line, std::size_t begin) {
  std::size_t at = begin;
  while (at >= 2 && line[at - 1] == ':' && line[at - 2] == ':') {
    at -= 2;
    if (at == 0 || !is_word_byte(line[at - 1])) break;  // "::ns": the global scope
    while (at > 0 && is_word_byte(line[at - 1])) --at;
  }
  return at;
}

// Whether `value`, the text after a "=", starts a function: "function",
// "function*", "async function", "async (x) =>", "(a, b) =>" or "x =>".
bool function_value(std::string_view value) {
  const auto word_at = [&](std::string_view word) {
    return value.starts_with(word) && (value.size() == word.size() || !is_word_byte(value[word.size()]));
  };
  if (word_at("function")) return true;
  if (word_at("async")) {
    value.remove_prefix(5);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    if (word_at("function")) return true;
  }
  std::size_t at = 0;
  if (!value.empty() && value[0] == '(') {
    at = value.find(')');
    if (at == std::string_view::npos) return false;
    ++at;
  } else {
    while (at < value.size() && is_word_byte(value[at])) ++at;
    if (at == 0) return false;
  }
  while (at < value.size() && is_blank(value[at])) ++at;
  return value.substr(at).starts_with("=>");
}

// Whether `value`, the text after a "=", is a dotted path that ends in
// `name` and nothing more: "path.resolve;", "JSON.parse".
bool member_alias(std::string_view value, std::string_view name) {
  while (!value.empty() && (is_blank(value.back()) || value.back() == ';')) value.remove_suffix(1);
  if (!value.ends_with(name)) return false;
  const std::string_view path = value.substr(0, value.size() - name.size());
  if (path.size() < 2 || path.back() != '.') return false;
  return std::all_of(path.begin(), path.end(), [](char c) { return is_word_byte(c) || c == '.'; });
}

// A line that is a comment: "//", "/*", a "*" that continues a block
// comment, or, outside the C family, "#".
bool comment_line(std::string_view text, const LanguageRules& language) {
  if (text.starts_with("//") || text.starts_with("/*")) return true;
  if (text.starts_with("*")) return text.size() == 1 || is_blank(text[1]) || text[1] == '/';
  return text.starts_with("#") && !language.c_family;
}

// Bytes after a C or C++ declaration's line that are read to find where its
// parameter list ends and what follows it.
constexpr std::size_t PROTOTYPE_LOOKAHEAD = 2048;

// Whether the C or C++ function declared by the name that ends at `end` is
// only declared here, by a prototype: "(" follows the name, and after the
// parameter list, on its line or the lines that follow it (`following`),
// comes a ";" before any "{" ("static int iso_week_days (int, int)
// __THROW;", "void run();" in a class body, a prototype whose parameters run
// over several lines, as glibc declares its static functions at the top of a
// file), where its definition gives it a body. Undecided within
// PROTOTYPE_LOOKAHEAD bytes of `following`, it is a definition.
bool forward_declaration(std::string_view line, std::size_t end, const LanguageRules& language,
                         std::string_view following) {
  if (!language.c_or_cpp) return false;
  while (end < line.size() && is_blank(line[end])) ++end;
  if (end >= line.size() || line[end] != '(') return false;
  int depth = 0;
  bool in_comment = false;
  // 1: a prototype, 0: a definition, -1: undecided at the end of `text`.
  const auto scan = [&](std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const char after = i + 1 < text.size() ? text[i + 1] : '\0';
      if (in_comment) {
        if (c == '*' && after == '/') {
          in_comment = false;
          ++i;
        }
      } else if (c == '/' && after == '*') {
        in_comment = true;
        ++i;
      } else if (c == '/' && after == '/') {
        i = text.find('\n', i);
        if (i == std::string_view::npos) break;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (depth <= 0 && (c == ';' || c == '{')) {
        return c == ';' ? 1 : 0;
      }
    }
    return -1;
  };
  int verdict = scan(line.substr(end));
  if (verdict < 0) verdict = scan(following.substr(0, PROTOTYPE_LOOKAHEAD));
  return verdict == 1;
}

// Whether the name at `begin` of a C or C++ line, before `next`, is the one
// a typedef gives: before the ";" after the "}" that closes "typedef struct
// {" ("} Length;") or after a type that a macro builds ("typedef
// Array(Subtree) SubtreeArray;"), before the "[" of an array type ("typedef
// __mpz_struct mpz_t[1];"), or inside the "(*...)" of a function pointer type
// ("typedef int (*__compar_fn_t) (const void *, const void *);").
bool typedef_name(std::string_view line, std::size_t indent, std::size_t begin, char next) {
  std::string_view head = line.substr(indent, begin - indent);
  while (!head.empty() && is_blank(head.back())) head.remove_suffix(1);
  if (next == ';' && head == "}") return true;
  constexpr std::string_view keyword = "typedef";
  if (head.size() <= keyword.size() || !head.starts_with(keyword) || !is_blank(head[keyword.size()]))
    return false;
  if (next == ';') return head.back() == ')';
  return next == '[' || (next == ')' && head.ends_with("(*"));
}

// Whether the identifier at `begin` follows "macro_rules!": a Rust macro's
// definition ("macro_rules! impl_Display {").
bool macro_rules_name(std::string_view line, std::size_t begin) {
  constexpr std::string_view keyword = "macro_rules!";
  std::size_t at = begin;
  while (at > 0 && is_blank(line[at - 1])) --at;
  return line.substr(0, at).ends_with(keyword) &&
         (at == keyword.size() || !is_word_byte(line[at - keyword.size() - 1]));
}

// Where "def" starts when the identifier at `begin` names a Ruby singleton
// method ("def self.name", "def Base64.encode"), else npos.
std::size_t singleton_def_start(std::string_view line, std::size_t begin) {
  if (begin == 0 || line[begin - 1] != '.') return std::string_view::npos;
  std::size_t receiver_start = 0;
  if (word_before(line, begin - 1, receiver_start).empty()) return std::string_view::npos;
  std::size_t def_start = 0;
  return word_before(line, receiver_start, def_start) == "def" ? def_start : std::string_view::npos;
}

// Whether the identifier at `begin` stands where only a function's name can:
// after "def" (a singleton method's object between them), or after
// "function" in the C family. There a declaring word is a name too ("def
// sub", "def self.interface", "function define("), where elsewhere it is
// the keyword ("export interface Options", "typedef struct node").
bool function_name_position(std::string_view line, std::size_t begin, const LanguageRules& language) {
  std::size_t start = 0;
  const std::string_view before = word_before(line, begin, start);
  return before == "def" || (before == "function" && language.c_family) ||
         singleton_def_start(line, begin) != std::string_view::npos;
}

// declares() but for strings and comments that start earlier on the line.
bool declares_unless_quoted(std::string_view line, std::size_t begin, std::size_t end,
                            const LanguageRules& language) {
  if (begin >= end || end > line.size()) return false;
  const std::string_view word = line.substr(begin, end - begin);
  if (DECLARING.contains(word) && !function_name_position(line, begin, language)) return false;

  std::size_t indent = 0;
  while (indent < begin && is_blank(line[indent])) ++indent;
  std::size_t after = end;
  while (after < line.size() && is_blank(line[after])) ++after;
  const char next = after < line.size() ? line[after] : '\0';
  const bool assigns =
      next == '=' && (after + 1 >= line.size() || (line[after + 1] != '=' && line[after + 1] != '>'));
  std::string_view last = line.substr(indent);
  while (!last.empty() && (is_blank(last.back()) || last.back() == '\n')) last.remove_suffix(1);

  // A comment names what it speaks of; it declares nothing.
  if (comment_line(line.substr(indent), language)) return false;
  if (macro_rules_name(line, begin)) return true;
  // "class Foo;" and "friend class ::ns::Foo;" in C or C++: a forward
  // declaration, not the definition.
  const bool c_or_cpp = language.c_or_cpp;
  if (c_or_cpp && next == ';') {
    std::size_t tag_start = 0;
    std::string_view tag = word_before(line, qualified_start(line, begin), tag_start);
    if (common::macro_shaped(tag)) tag = word_before(line, tag_start, tag_start);
    if (tag == "class" || tag == "struct" || tag == "union" || tag == "enum") return false;
  }
  if (c_or_cpp && typedef_name(line, indent, begin, next)) return true;

  // "def name", "class Name", "#define NAME".
  std::size_t start = 0;
  std::string_view before = word_before(line, begin, start);
  // "class Reline::History < Array", "namespace testing::internal {": the
  // declaring word stands before the scopes that qualify the name.
  if (before.empty()) {
    const std::size_t qualified = qualified_start(line, begin);
    std::size_t keyword_start = 0;
    const std::string_view keyword = qualified < begin ? word_before(line, qualified, keyword_start) : "";
    if (SCOPED_DECLARING.contains(keyword)) {
      before = keyword;
      start = keyword_start;
    }
  }
  // "class GTEST_API_ UnitTest {": a macro between "class" and the name.
  if (common::macro_shaped(before) && common::opens_class_body(line.substr(end))) {
    std::size_t keyword_start = 0;
    const std::string_view keyword = word_before(line, start, keyword_start);
    if (keyword == "class" || keyword == "struct") return true;
  }
  std::string_view value = assigns ? line.substr(after + 1) : std::string_view();
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  // "const x = require('./x')" and "var resolve = path.resolve;" name what
  // another module defines: an import and an alias.
  if ((before == "const" || before == "let" || before == "var") &&
      (value.starts_with("require(") || member_alias(value, word)))
    return false;
  // "using Name = Type;" declares an alias of a type; "using namespace std;"
  // names a namespace declared elsewhere.
  if (language.c_family && before == "using") return assigns;
  // "const" also qualifies a C or C++ type: "const Foo& x" declares x, not Foo.
  if (DECLARING.contains(before)) {
    if (!opens_statement(line, start, language)) return false;
    std::size_t using_start = 0;
    if (before == "namespace" && word_before(line, start, using_start) == "using") return false;
    if (before == "const") return !(is_word_byte(next) || next == '*' || next == '&');
    if (before == "struct" || before == "union" || before == "enum")
      return !common::tagged_type_use(line.substr(end));
    return true;
  }
  if (const std::size_t def_start = singleton_def_start(line, begin); def_start != std::string_view::npos) {
    return opens_statement(line, def_start, language);
  }
  // "func (t *Template) Execute(".
  if (last.starts_with("func") && begin > indent + 4 && !is_word_byte(line[indent + 4]) && next == '(') {
    std::string_view head = line.substr(indent + 4, begin - indent - 4);
    std::size_t open = head.find_first_not_of(" \t");
    std::size_t close = head.find(')');
    if (open != std::string_view::npos && head[open] == '(' && close != std::string_view::npos &&
        head.find_first_of("()", open + 1) == close &&
        head.find_first_not_of(" \t", close + 1) == std::string_view::npos) {
      return true;
    }
  }
  // A member given a function: "exports.parse = function (str) {",
  // "Foo.prototype.bar = async (x) => {".
  if (language.c_family && start > 0 && line[start - 1] == '.' && before.empty() && function_value(value)) {
    return true;
  }
  // Past a declaring word ("fn new", "def print", "def self.new") or type
  // words ("public void print(", "static Date from("), a word that starts
  // statements declares nothing: "return (", "new Foo(", "if (x) {".
  const bool statement_word = NOT_TYPES.contains(word);
  // "NAME = ..." at column 0; "isfuture = base_futures.isfuture" gives a
  // name to what another module defines: an alias.
  if (begin == 0 && assigns) return !statement_word && !member_alias(value, word);
  // "name() {" in shell.
  if (language.shell && indent == begin && line.substr(after).starts_with("()")) return !statement_word;
  if (!language.c_family || language.keyword_only) return false;

  const std::string_view prefix = line.substr(indent, begin - indent);
  // Scopes alone before the name ("std::sort(", "static::check(",
  // "Shard::load(") qualify it and are no type: the name stands where an
  // unqualified one would, and is declared by the same rules.
  if (prefix.empty() || qualified_start(line, begin) == indent) {
    if (statement_word) return false;
    if (next != '(' && next != '<') return false;
    // "int\nname(...)" or "void\nShard::load(...)" at column 0 of a C or C++ definition.
    if (indent == 0) return (language.c_or_cpp || language.unknown) && !last.ends_with(";");
    // An indented method: "name(args) {" or "name(args): Type".
    return last.ends_with("{") || line.find("):", end) != std::string_view::npos;
  }
  if (next != '(' && next != ';' && !assigns) return false;
  // The byte right before the name must end a type: not "obj.name(" or "a->name(".
  const char previous = line[begin - 1];
  if (!is_word_byte(previous) && !is_blank(previous) && previous != '*' && previous != '&' &&
      previous != '>' && previous != ']' && (previous != ':' || lone_colon(line, begin - 1))) {
    return false;
  }
  if (previous == '>' && begin >= 2 && line[begin - 2] == '-') return false;
  return only_types(prefix);
}

}  // namespace

LanguageRules::LanguageRules(std::string_view name)
    : c_family(name != "Python" && name != "Ruby" && name != "Shell" && name != "SQL"),
      c_or_cpp(name == "C" || name == "C++"),
      unknown(name.empty()),
      python(name == "Python"),
      ruby(name == "Ruby"),
      shell(name == "Shell"),
      rust(name == "Rust"),
      keyword_only(name == "Go" || name == "Rust") {}

// A name in a string or in a comment declares nothing. Whether it lies in
// one takes a scan of the line up to it, which every match of a long line
// with many (a minified script, a generated table) repeats: it is asked
// only of the few names that would otherwise declare.
bool declares(std::string_view line, std::size_t begin, std::size_t end, const LanguageRules& language) {
  return declares_unless_quoted(line, begin, end, language) &&
         !common::quoted_or_commented(line, begin,
                                      {.c_comments = language.c_family,
                                       .hash_comments = !language.c_family,
                                       .apostrophe_quotes = !language.rust});
}

double match_score(std::string_view line, std::size_t begin, std::size_t end, const LanguageRules& language,
                   std::string_view following) {
  const bool starts_word = begin == 0 || !is_word_byte(line[begin - 1]) || !is_word_byte(line[begin]);
  const bool ends_word = end >= line.size() || !is_word_byte(line[end]) || !is_word_byte(line[end - 1]);
  // The identifier the match names: the last one it touches, whole.
  std::size_t name_end = end;
  while (name_end > begin && !is_word_byte(line[name_end - 1])) --name_end;
  bool declared = false;
  if (name_end > begin) {
    std::size_t name_begin = name_end - 1;
    while (name_begin > 0 && is_word_byte(line[name_begin - 1])) --name_begin;
    while (name_end < line.size() && is_word_byte(line[name_end])) ++name_end;
    declared = declares(line, name_begin, name_end, language);
  }
  if (starts_word && ends_word) {
    if (!declared) return WORD_SCORE;
    return forward_declaration(line, name_end, language, following) ? FORWARD_DECLARED_WORD_SCORE
                                                                    : DECLARED_WORD_SCORE;
  }
  if (declared) return DECLARED_PART_SCORE;
  return starts_word || ends_word ? WORD_EDGE_SCORE : INSIDE_SCORE;
}

bool declares(std::string_view line, std::size_t begin, std::size_t end, std::string_view language) {
  return declares(line, begin, end, LanguageRules(language));
}

double match_score(std::string_view line, std::size_t begin, std::size_t end, std::string_view language,
                   std::string_view following) {
  return match_score(line, begin, end, LanguageRules(language), following);
}

}  // namespace trevik::zoekt
