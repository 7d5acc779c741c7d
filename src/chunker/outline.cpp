// Names for the windows of the languages without a parse for the chunker
// (go, rust, c, cpp, csharp, ruby, php, scala, bash, sql), from where the
// layout of the code shows its definitions begin; see named_windows() in
// chunker_internal.hpp.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "chunker/chunker_internal.hpp"

namespace trevik::chunker::detail {

namespace {

bool identifier_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' || c == '$' || u >= 0x80;
}

bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Columns of a line's leading white space, a tab reaching the next multiple
// of 8.
std::size_t indent_of(std::string_view line) {
  std::size_t column = 0;
  for (const char c : line) {
    if (c == ' ') {
      ++column;
    } else if (c == '\t') {
      column = column / 8 * 8 + 8;
    } else if (!is_space(c)) {
      break;
    }
  }
  return column;
}

// Whether `text` starts with the word `word` (not followed by an identifier
// character).
bool starts_with_word(std::string_view text, std::string_view word) {
  return text.starts_with(word) && (text.size() == word.size() || !identifier_char(text[word.size()]));
}

// A line that closes a block: only closing brackets, ";" and "," (a comment
// after them allowed), or ruby's "end".
bool is_closer(std::string_view line) {
  const std::string_view text = trim(line);
  if (starts_with_word(text, "end")) return true;
  bool closes = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}' || c == ')' || c == ']') {
      closes = true;
    } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      break;
    } else if (c != ';' && c != ',' && !is_space(c)) {
      return false;
    }
  }
  return closes;
}

// A line that goes on with the statement above it however it stands: a
// closing or opening bracket, a method chained on, the next branch of a
// conditional.
bool continues(std::string_view line) {
  const std::string_view text = trim(line);
  if (text.empty()) return false;
  if (text.front() == '{' || text.front() == '}' || text.front() == ')' || text.front() == ']' ||
      (text.front() == '.' && !text.starts_with(".."))) {
    return true;
  }
  const char c = text.front();
  if (c != 'e' && c != 'r' && c != 'c' && c != 'f' && c != 'w') return false;
  static constexpr std::array<std::string_view, 10> WORDS = {"else",   "elsif", "elif",    "rescue", "ensure",
                                                             "end",    "catch", "finally", "where",  "when"};
  return std::any_of(WORDS.begin(), WORDS.end(), [&](std::string_view w) { return starts_with_word(text, w); });
}

// Reads words and punctuation off a line.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  void skip_space() {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  }
  bool at_end() {
    skip_space();
    return pos >= text.size();
  }
  char peek() {
    skip_space();
    return pos < text.size() ? text[pos] : '\0';
  }
  // The identifier at the position (none when another character stands there).
  std::string_view word() {
    skip_space();
    const std::size_t from = pos;
    if (pos < text.size() && identifier_start(text[pos])) {
      while (pos < text.size() && identifier_char(text[pos])) ++pos;
    }
    return text.substr(from, pos - from);
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  // Passes a bracketed group that opens at the position ("(crate)", "<T>").
  void skip_group(char open, char close) {
    if (!take(open)) return;
    for (int depth = 1; pos < text.size() && depth > 0; ++pos) {
      if (text[pos] == open) ++depth;
      if (text[pos] == close) --depth;
    }
  }
  // The last identifier of a path ("fmt::Display", "Net::HTTP", "a.b"),
  // generic arguments passed.
  std::string_view path_tail() {
    std::string_view last = word();
    for (;;) {
      skip_space();
      if (text.substr(pos).starts_with("::")) {
        pos += 2;
      } else if (peek() == '.') {
        ++pos;
      } else {
        break;
      }
      const std::string_view next = word();
      if (next.empty()) break;
      last = next;
    }
    return last;
  }
};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::optional<std::string> named(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> go_name(std::string_view line) {
  Scanner s{line};
  const std::string_view keyword = s.word();
  if (keyword == "func") {
    if (s.peek() == '(') s.skip_group('(', ')');
    return named(s.word());
  }
  if (keyword == "type") return named(s.word());
  return std::nullopt;
}

std::optional<std::string> rust_name(std::string_view line) {
  static constexpr std::array<std::string_view, 6> MODIFIERS = {"pub",     "unsafe", "async",
                                                                "default", "extern", "const"};
  static constexpr std::array<std::string_view, 10> KEYWORDS = {
      "fn", "struct", "enum", "trait", "union", "mod", "type", "static", "const", "macro_rules"};
  Scanner s{line};
  std::string_view word = s.word();
  while (one_of(word, MODIFIERS)) {
    if (word == "pub" && s.peek() == '(') s.skip_group('(', ')');
    if (word == "extern" && s.peek() == '"') {
      ++s.pos;
      while (s.pos < s.text.size() && s.text[s.pos] != '"') ++s.pos;
      ++s.pos;
    }
    const std::size_t before = s.pos;
    const std::string_view next = s.word();
    // "const NAME: T" and "static NAME" name an item; "const fn" is a modifier.
    if ((word == "const" || word == "static") && !one_of(next, MODIFIERS) && next != "fn" && next != "impl" &&
        next != "trait") {
      s.pos = before;
      break;
    }
    word = next;
  }
  if (word == "impl") {
    if (s.peek() == '<') s.skip_group('<', '>');
    s.take('!');
    std::string_view type = s.path_tail();
    if (s.peek() == '<') s.skip_group('<', '>');
    if (s.word() == "for") type = s.path_tail();
    return named(type);
  }
  if (word == "const" || word == "static") {
    const std::string_view name = s.word();
    return name == "mut" ? named(s.word()) : named(name);
  }
  if (!one_of(word, KEYWORDS)) return std::nullopt;
  if (word == "macro_rules" && !s.take('!')) return std::nullopt;
  return named(s.word());
}

std::optional<std::string> ruby_name(std::string_view line) {
  static constexpr std::array<std::string_view, 5> MODIFIERS = {"private", "protected", "public",
                                                                "module_function", "private_class_method"};
  Scanner s{line};
  std::string_view word = s.word();
  while (one_of(word, MODIFIERS)) word = s.word();
  if (word == "class" || word == "module") {
    if (s.peek() == '<') return std::nullopt;  // class << self
    return named(s.path_tail());
  }
  if (word != "def") return std::nullopt;
  s.skip_space();
  // "def self.name", "def name?", "def name=", "def ==(other)".
  std::size_t from = s.pos;
  std::size_t end = from;
  while (end < s.text.size() && !is_space(s.text[end]) && s.text[end] != '(' && s.text[end] != ';') {
    if (s.text[end] == '.') from = end + 1;
    ++end;
  }
  return named(s.text.substr(from, end - from));
}

std::optional<std::string> php_name(std::string_view line) {
  static constexpr std::array<std::string_view, 7> MODIFIERS = {"public",   "private", "protected", "static",
                                                                "abstract", "final",   "readonly"};
  static constexpr std::array<std::string_view, 5> KEYWORDS = {"function", "class", "interface", "trait",
                                                               "enum"};
  Scanner s{line};
  std::string_view word = s.word();
  while (one_of(word, MODIFIERS)) word = s.word();
  if (!one_of(word, KEYWORDS)) return std::nullopt;
  s.take('&');
  return named(s.word());
}

std::optional<std::string> scala_name(std::string_view line) {
  static constexpr std::array<std::string_view, 11> MODIFIERS = {
      "private", "protected", "override", "final", "implicit", "lazy",
      "sealed",  "abstract",  "case",     "inline", "opaque"};
  static constexpr std::array<std::string_view, 6> KEYWORDS = {"def", "class", "object", "trait", "enum", "type"};
  Scanner s{line};
  std::string_view word = s.word();
  while (one_of(word, MODIFIERS)) {
    if (s.peek() == '[') s.skip_group('[', ']');
    word = s.word();
  }
  if (!one_of(word, KEYWORDS)) return std::nullopt;
  return named(s.word());
}

std::optional<std::string> bash_name(std::string_view line) {
  Scanner s{line};
  std::string_view word = s.word();
  if (word == "function") return named(s.word());
  if (!word.empty() && s.take('(') && s.take(')')) return named(word);
  return std::nullopt;
}

std::optional<std::string> sql_name(std::string_view line) {
  std::string lower;
  lower.reserve(line.size());
  for (const char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Scanner s{lower};
  if (s.word() != "create") return std::nullopt;
  std::string_view word = s.word();
  if (word == "or") {
    s.word();  // replace
    word = s.word();
  }
  while (word == "temp" || word == "temporary" || word == "unique" || word == "materialized") word = s.word();
  static constexpr std::array<std::string_view, 8> KINDS = {"table",   "view",  "function", "procedure",
                                                            "trigger", "index", "type",     "sequence"};
  if (!one_of(word, KINDS)) return std::nullopt;
  const std::size_t before = s.pos;
  if (s.word() == "if") {
    s.word();  // not
    s.word();  // exists
  } else {
    s.pos = before;
  }
  s.take('"');
  // The name as the line writes it.
  const std::string_view tail = s.path_tail();
  if (tail.empty()) return std::nullopt;
  return std::string(line.substr(static_cast<std::size_t>(tail.data() - lower.data()), tail.size()));
}

// C, C++ and C#: a type declaration's name, a macro's, or the name a function
// definition's line gives before "(" after words of type and modifiers.
// `next` is the line below, for a return type written on a line of its own.
std::optional<std::string> c_like_name(std::string_view line, std::string_view next) {
  static constexpr std::array<std::string_view, 9> TYPE_KEYWORDS = {
      "struct", "union", "enum", "class", "namespace", "interface", "record", "typedef", "template"};
  static constexpr std::array<std::string_view, 12> NOT_TYPES = {
      "if", "for", "while", "switch", "return", "else", "do", "case", "sizeof", "goto", "new", "delete"};
  const std::string_view text = trim(line);
  if (text.starts_with('#')) {
    Scanner s{text.substr(1)};
    if (s.word() != "define") return std::nullopt;
    return named(s.word());
  }
  Scanner s{text};
  std::string_view last;
  for (;;) {
    const std::string_view word = s.word();
    if (word.empty()) break;
    if (one_of(word, NOT_TYPES)) return std::nullopt;
    if (one_of(word, TYPE_KEYWORDS) && word != "typedef" && word != "template") {
      // "struct GTEST_API_ Name", "class Name : Base", "enum class Name".
      std::string_view name = s.word();
      if (name == "class" || name == "struct") name = s.word();
      for (std::string_view after = s.word(); !after.empty() && after != "final"; after = s.word()) {
        name = after;
      }
      const char c = s.peek();
      if (c == ';' || c == '(' || c == '*' || c == ',' || c == ')' || c == '=') return std::nullopt;
      return named(name);
    }
    if (word == "template" && s.peek() == '<') {
      return std::nullopt;  // the declaration's own line follows
    }
    last = word;
    if (s.text.substr(s.pos).starts_with("::")) {
      s.pos += 2;
      if (s.peek() == '~') ++s.pos;
      continue;
    }
    const char c = s.peek();
    if (c == '(') {
      if (text.ends_with(';')) return std::nullopt;
      return named(last);
    }
    while (s.peek() == '*' || s.peek() == '&') ++s.pos;
    if (s.peek() == '<') s.skip_group('<', '>');
    if (s.peek() == '[') s.skip_group('[', ']');
    while (s.peek() == '*' || s.peek() == '&') ++s.pos;
  }
  // Words of type alone, and the line below starts with the name.
  if (!s.at_end() || last.empty() || text.ends_with(';') || next.empty() || indent_of(next) != indent_of(line)) {
    return std::nullopt;
  }
  Scanner below{trim(next)};
  std::string_view name = below.word();
  while (below.text.substr(below.pos).starts_with("::")) {
    below.pos += 2;
    name = below.word();
  }
  if (name.empty() || below.peek() != '(' || trim(next).ends_with(';') || one_of(name, NOT_TYPES)) {
    return std::nullopt;
  }
  return named(name);
}

// Whether a line at the head of a definition is a comment or an attribute
// (skipped when looking for the definition's name); `in_block` follows a
// "/* */" comment over several lines.
bool is_head_note(std::string_view line, std::string_view language, bool& in_block) {
  const std::string_view text = trim(line);
  if (in_block) {
    if (text.find("*/") != std::string_view::npos) in_block = false;
    return true;
  }
  if (text.starts_with("/*")) {
    in_block = text.find("*/", 2) == std::string_view::npos;
    return true;
  }
  if (text.starts_with("//") || text.starts_with("*") || text.starts_with("@") || text.starts_with("--") ||
      text.starts_with("#[") || text.starts_with("#![")) {
    return true;
  }
  if (text.starts_with('#')) {
    // A comment, except C's preprocessor lines other than #include and #if,
    // which name nothing either.
    return true;
  }
  return language == "csharp" && text.starts_with('[');
}

// Whether a definition's head line opens a holder of definitions (a class,
// struct, impl block, module, namespace...) rather than a function: a word
// of such a declaration stands on it, and in C, C++ and C# no "(" does.
bool opens_holder(std::string_view line, bool c_like) {
  static constexpr std::array<std::string_view, 12> HOLDERS = {
      "class", "struct", "enum",      "union",     "trait",  "impl",
      "mod",   "module", "namespace", "interface", "object", "record"};
  if (c_like && line.find('(') != std::string_view::npos) return false;
  Scanner s{line};
  while (!s.at_end()) {
    const std::string_view word = s.word();
    if (word.empty()) {
      if (s.peek() == '(') return false;
      ++s.pos;
    } else if (one_of(word, HOLDERS)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> outline_name(std::string_view language, std::string_view line, std::string_view next) {
  if (language == "go") return go_name(line);
  if (language == "rust") return rust_name(line);
  if (language == "ruby") return ruby_name(line);
  if (language == "php") return php_name(line);
  if (language == "scala") return scala_name(line);
  if (language == "bash") return bash_name(line);
  if (language == "sql") return sql_name(line);
  if (language == "c" || language == "cpp" || language == "csharp") return c_like_name(line, next);
  return std::nullopt;
}

namespace {

// The depth of curly brackets at the start of every line (index = line
// number), counted outside strings, character literals and comments (and
// Go's `raw strings` with `backtick_strings`). With `preprocessor` (C, C++,
// C#), "#" lines count no bracket, and of the branches of a conditional
// only the first counts, so that a
// brace opened once in each branch ("#if A\n if (a) {\n#else\n if (b) {")
// is counted once. Never below 0.
std::vector<int> brace_depths(const FileRows& rows, bool backtick_strings, bool preprocessor) {
  std::vector<int> depths(static_cast<std::size_t>(rows.count()) + 2, 0);
  int depth = 0;
  bool in_comment = false;
  bool in_raw = false;
  // Per open conditional: the depth where it opened, the depth its first
  // branch ended at, and whether a later branch is being read.
  struct Conditional {
    int opened;
    int first_end;
    bool later;
  };
  std::vector<Conditional> conditionals;
  for (std::int64_t line = 1; line <= rows.count(); ++line) {
    depths[static_cast<std::size_t>(line)] = depth;
    const std::string_view text = rows.row(line);
    const std::string_view trimmed = trim(text);
    if (preprocessor && !in_comment && !in_raw && trimmed.starts_with('#')) {
      Scanner s{trimmed.substr(1)};
      const std::string_view directive = s.word();
      if (directive == "if" || directive == "ifdef" || directive == "ifndef") {
        conditionals.push_back({depth, depth, false});
      } else if ((directive == "else" || directive == "elif") && !conditionals.empty()) {
        if (!conditionals.back().later) conditionals.back().first_end = depth;
        conditionals.back().later = true;
        depth = conditionals.back().opened;
      } else if (directive == "endif" && !conditionals.empty()) {
        if (conditionals.back().later) depth = conditionals.back().first_end;
        conditionals.pop_back();
      }
      continue;
    }
    // Characters that matter here, to pass the others in a tight loop.
    static constexpr auto SPECIAL = [] {
      std::array<bool, 256> table{};
      for (const unsigned char c : std::string_view("{}\"'/`*")) table[c] = true;
      return table;
    }();
    for (std::size_t i = 0; i < text.size(); ++i) {
      while (i < text.size() && !SPECIAL[static_cast<unsigned char>(text[i])]) ++i;
      if (i == text.size()) break;
      const char c = text[i];
      if (in_comment) {
        if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
          in_comment = false;
          ++i;
        }
      } else if (in_raw) {
        if (c == '`') in_raw = false;
      } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
        break;
      } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
        in_comment = true;
        ++i;
      } else if (c == '`' && backtick_strings) {
        in_raw = true;
      } else if (c == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
      } else if (c == '\'' && i + 2 < text.size() && (text[i + 2] == '\'' || text[i + 1] == '\\')) {
        // 'x' or '\n', not a lifetime ('a).
        for (++i; i < text.size() && text[i] != '\''; ++i) {
          if (text[i] == '\\') ++i;
        }
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        depth = std::max(0, depth - 1);
      }
    }
  }
  return depths;
}

// A definition as the layout shows it: its lines (one-based, inclusive),
// its name and the name of the definition that holds it.
struct Unit {
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::optional<std::string> symbol_name;
  std::optional<std::string> parent_name;
};

class Outliner {
 public:
  Outliner(const FileRows& rows, std::string_view language, std::vector<Unit>& out)
      : rows_(rows), language_(language), out_(&out) {
    c_like_ = language == "c" || language == "cpp" || language == "csharp";
    indents_.resize(static_cast<std::size_t>(rows.count()) + 1, 0);
    bytes_upto_.resize(static_cast<std::size_t>(rows.count()) + 1, 0);
    for (std::int64_t line = 1; line <= rows.count(); ++line) {
      const auto index = static_cast<std::size_t>(line);
      const std::string_view text = rows.row(line);
      indents_[index] = rows.blank(line) ? 0 : indent_of(text);
      bytes_upto_[index] = bytes_upto_[index - 1] + text.size() + 1;
    }
    // Languages that write their blocks in curly brackets.
    if (language != "ruby" && language != "bash" && language != "sql") {
      depths_ = brace_depths(rows, language == "go", c_like_);
    }
  }

  // The units of lines first..last, whose definitions stand at `base`
  // columns. A unit that declares nothing is named `fallback`; every one
  // is tagged with `parent`.
  void span(std::int64_t first, std::int64_t last, std::size_t base, const std::optional<std::string>& fallback,
            const std::optional<std::string>& parent) {
    std::int64_t start = 0;
    int at_depth = 0;
    for (std::int64_t line = first; line <= last; ++line) {
      if (rows_.blank(line) || (start != 0 && !starts_unit(line, base, at_depth))) continue;
      if (start == 0) at_depth = depth(line);
      // A comment with a blank line below it ("/* systrim gives memory
      // back ... */", then "static int") describes what follows it.
      if (start != 0 && notes_only(start, line - 1)) continue;
      if (start != 0) unit(start, line - 1, fallback, parent);
      start = line;
    }
    if (start != 0) unit(start, last, fallback, parent);
  }

 private:
  std::size_t indent(std::int64_t line) const { return indents_[static_cast<std::size_t>(line)]; }
  int depth(std::int64_t line) const { return depths_.empty() ? 0 : depths_[static_cast<std::size_t>(line)]; }

  // Whether a definition may begin on `line` of a span whose definitions
  // stand at `base`: the line stands there, goes on with nothing above it,
  // at the depth of brackets where the span begins, and follows a blank
  // line or a line that closes a block.
  bool starts_unit(std::int64_t line, std::size_t base, int depth) const {
    if (indent(line) > base || this->depth(line) != depth) return false;
    const std::int64_t above = line - 1;
    return (rows_.blank(above) || (indent(above) <= base && is_closer(rows_.row(above)))) &&
           !continues(rows_.row(line));
  }

  // The name that a unit's head declares: its first line past comments and
  // attributes, read with the line below it. `holder` tells whether that
  // line opens a holder of definitions (opens_holder).
  std::optional<std::string> unit_name(std::int64_t first, std::int64_t last, bool& holder) const {
    holder = false;
    bool in_block = false;
    const std::size_t at = indent(first);
    for (std::int64_t line = first; line <= last; ++line) {
      if (rows_.blank(line)) continue;
      const std::string_view text = rows_.row(line);
      if (c_like_ && !in_block && trim(text).starts_with('#')) {
        // A macro names its unit; other preprocessor lines name nothing.
        Scanner s{trim(text).substr(1)};
        if (s.word() == "define") return outline_name(language_, text, {});
        continue;
      }
      if (is_head_note(text, language_, in_block)) continue;
      if (indent(line) != at) return std::nullopt;
      const std::string_view next = line < last ? rows_.row(line + 1) : std::string_view();
      std::optional<std::string> name = outline_name(language_, text, next);
      holder = name && opens_holder(text, c_like_);
      // A C-like function is a definition only with a body: a macro called
      // at the top level ("weak_alias (a, b)") declares nothing.
      if (name && c_like_ && !has_brace(line, std::min(last, line + 11))) return std::nullopt;
      return name;
    }
    return std::nullopt;
  }

  // Whether the lines with text of first..last are all comments or
  // attributes.
  bool notes_only(std::int64_t first, std::int64_t last) const {
    bool in_block = false;
    for (std::int64_t line = first; line <= last; ++line) {
      if (rows_.blank(line)) continue;
      const std::string_view text = rows_.row(line);
      if (c_like_ && !in_block && trim(text).starts_with('#')) return false;
      if (!is_head_note(text, language_, in_block)) return false;
    }
    return true;
  }

  bool has_brace(std::int64_t first, std::int64_t last) const {
    for (std::int64_t line = first; line <= last; ++line) {
      if (rows_.row(line).find('{') != std::string_view::npos) return true;
    }
    return false;
  }

  // The lines of a unit's body: from below the head's line that opens a
  // block (one at the head's indentation ending with "{", else the first
  // line indented deeper) to the last line indented deeper than the head.
  std::optional<std::pair<std::int64_t, std::int64_t>> body(std::int64_t first, std::int64_t last) const {
    const std::size_t at = indent(first);
    std::int64_t from = 0;
    for (std::int64_t line = first; line <= last && line < first + 40; ++line) {
      if (!rows_.blank(line) && indent(line) == at && trim(rows_.row(line)).ends_with('{')) {
        from = line + 1;
        break;
      }
    }
    if (from == 0) from = first + 1;
    while (from <= last && (rows_.blank(from) || indent(from) <= at)) ++from;
    std::int64_t to = last;
    while (to >= from && (rows_.blank(to) || indent(to) <= at)) --to;
    if (from > to) return std::nullopt;
    return std::pair{from, to};
  }

  void unit(std::int64_t first, std::int64_t last, const std::optional<std::string>& fallback,
            const std::optional<std::string>& parent) {
    while (last > first && rows_.blank(last)) --last;
    bool holder = false;
    std::optional<std::string> name = unit_name(first, last, holder);
    // A holder over the budget (or a unit that declares nothing, such as
    // "namespace {") is read as the definitions of its body, when it holds
    // any; a function is read whole, the functions nested in it included.
    if ((holder || !name) && oversized(first, last)) {
      if (const auto inner = body(first, last)) {
        std::vector<Unit> held;
        std::vector<Unit>* outer = std::exchange(out_, &held);
        // The definitions in a holder are tagged with it; those in a
        // function with what the function is tagged with, its own lines
        // named after it.
        const std::optional<std::string> own = name ? name : fallback;
        const std::optional<std::string> tag = holder ? name : parent;
        // The closing lines after the body join its last unit.
        span(inner->first, last, indent(inner->first), own, tag);
        out_ = outer;
        const bool defines =
            std::any_of(held.begin(), held.end(), [&](const Unit& u) { return u.symbol_name != own; });
        if (defines) {
          emit(first, inner->first - 1, own, tag);
          for (Unit& u : held) out_->push_back(std::move(u));
          return;
        }
      }
    }
    emit(first, last, name ? name : fallback, parent);
  }

  // Whether lines first..last estimate above the code budget: their bytes
  // bound their code points, which are counted only when the bytes exceed it.
  bool oversized(std::int64_t first, std::int64_t last) const {
    const std::size_t bytes =
        bytes_upto_[static_cast<std::size_t>(last)] - bytes_upto_[static_cast<std::size_t>(first - 1)] - 1;
    if (static_cast<std::int64_t>(bytes / 4) <= EFFECTIVE_MAX_TOKENS) return false;
    std::size_t chars = static_cast<std::size_t>(last - first);
    for (std::int64_t line = first; line <= last; ++line) chars += code_points(rows_.row(line));
    return static_cast<std::int64_t>(chars / 4) > EFFECTIVE_MAX_TOKENS;
  }

  // The unit of lines first..last, blank lines at either end dropped.
  void emit(std::int64_t first, std::int64_t last, const std::optional<std::string>& symbol,
            const std::optional<std::string>& parent) {
    while (first <= last && rows_.blank(first)) ++first;
    while (last >= first && rows_.blank(last)) --last;
    if (first > last) return;
    out_->push_back(Unit{first, last, symbol, parent});
  }

  const FileRows& rows_;
  std::string_view language_;
  std::vector<Unit>* out_;
  bool c_like_ = false;
  std::vector<std::size_t> indents_;
  std::vector<std::size_t> bytes_upto_;  // [k]: bytes of lines 1..k, a feed each
  std::vector<int> depths_;  // brace_depths(), for languages of curly brackets
};

}  // namespace

std::vector<Chunk> named_windows(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                                 std::string_view source) {
  const FileRows rows(source);
  std::vector<Chunk> windows = fixed_windows(rel_path, language, file_hash, rows);
  if (windows.empty()) return windows;
  std::vector<Unit> units;
  Outliner(rows, language, units).span(1, rows.count(), 0, std::nullopt, std::nullopt);
  // Both lists run in line order; a window's units start at or after the
  // first unit that reaches its first line.
  std::size_t from = 0;
  for (Chunk& window : windows) {
    while (from < units.size() && units[from].end_line < window.start_line) ++from;
    std::optional<std::string> name;
    for (std::size_t k = from; k < units.size() && units[k].start_line <= window.end_line; ++k) {
      if (!units[k].symbol_name || (name && *name != *units[k].symbol_name)) {
        name.reset();
        break;
      }
      name = units[k].symbol_name;
    }
    window.symbol_name = std::move(name);
  }
  return windows;
}

}  // namespace trevik::chunker::detail
