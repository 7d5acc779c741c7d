#include "syntax/source_language.hpp"

#include <array>

namespace trevik::syntax {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view extension_of(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

enum class Kind { NONE, IDENT, PUNCT, STRING };

struct Token {
  Kind kind = Kind::NONE;
  std::string_view text;
  bool in_cplusplus_group = false;  // inside an #if group that names __cplusplus
  bool is(std::string_view t) const { return kind != Kind::STRING && text == t; }
  bool ident() const { return kind == Kind::IDENT; }
};

// Reads C-family text token by token, leaving out comments, literals'
// contents, directives and attributes, and marking the tokens of #if groups
// that name __cplusplus.
class Scanner {
 public:
  explicit Scanner(std::string_view source) : s_(source) {}

  // The next token, or a NONE token at the end.
  Token next() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        line_start_ = true;
        ++pos_;
        continue;
      }
      if (is_space(c)) {
        ++pos_;
        continue;
      }
      if (c == '/' && peek(1) == '/') {
        skip_line();
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        const auto end = s_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
        continue;
      }
      if (c == '#' && line_start_) {
        directive();
        continue;
      }
      line_start_ = false;
      const std::size_t start = pos_;
      Token token;
      if (is_ident_start(c)) {
        while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
        token = {Kind::IDENT, s_.substr(start, pos_ - start)};
      } else if (c >= '0' && c <= '9') {
        // A number, digit separators and exponents included.
        while (pos_ < s_.size() && (is_ident_char(s_[pos_]) || s_[pos_] == '.' || s_[pos_] == '\'')) ++pos_;
        continue;
      } else if (c == '"' || c == '\'') {
        skip_quoted(c);
        token = {Kind::STRING, s_.substr(start, pos_ - start)};
      } else {
        const std::string_view two = s_.substr(pos_, 2);
        pos_ += (two == "::" || two == "->" || two == "[[" || two == "]]") ? 2 : 1;
        token = {Kind::PUNCT, s_.substr(start, pos_ - start)};
        if (two == "[[") {
          skip_attribute();
          continue;
        }
      }
      token.in_cplusplus_group = skipped_groups_ > 0;
      return token;
    }
    return Token{};
  }

 private:
  char peek(std::size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // To the end of the line, continuations followed.
  void skip_line() {
    while (pos_ < s_.size() && s_[pos_] != '\n') {
      if (s_[pos_] == '\\' && peek(1) == '\n') ++pos_;
      ++pos_;
    }
  }

  void skip_quoted(char quote) {
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != quote && s_[pos_] != '\n') {
      if (s_[pos_] == '\\') ++pos_;
      ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == quote) ++pos_;
  }

  // From after "[[" to after the matching "]]".
  void skip_attribute() {
    int depth = 1;
    while (pos_ < s_.size() && depth > 0) {
      const std::string_view two = s_.substr(pos_, 2);
      if (two == "[[") {
        ++depth;
        pos_ += 2;
      } else if (two == "]]") {
        --depth;
        pos_ += 2;
      } else {
        ++pos_;
      }
    }
  }

  // A preprocessor line: conditionals that name __cplusplus open a group
  // whose every branch is skipped; anything else is passed over.
  void directive() {
    const std::size_t start = pos_;
    skip_line();
    std::string_view line = s_.substr(start + 1, pos_ - start - 1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    std::size_t word_end = 0;
    while (word_end < line.size() && is_ident_char(line[word_end])) ++word_end;
    const std::string_view word = line.substr(0, word_end);
    const bool names_cplusplus = line.find("__cplusplus") != std::string_view::npos;
    if (word == "if" || word == "ifdef" || word == "ifndef") {
      groups_.push_back(names_cplusplus);
      if (names_cplusplus) ++skipped_groups_;
    } else if (word == "elif" || word == "elifdef" || word == "elifndef") {
      if (!groups_.empty() && names_cplusplus && !groups_.back()) {
        groups_.back() = true;
        ++skipped_groups_;
      }
    } else if (word == "endif" && !groups_.empty()) {
      if (groups_.back()) --skipped_groups_;
      groups_.pop_back();
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool line_start_ = true;
  std::vector<bool> groups_;  // open #if groups: whether each names __cplusplus
  int skipped_groups_ = 0;
};

bool is_member_access(const Token& t) { return t.is(".") || t.is("->"); }

}  // namespace

SourceLanguages::SourceLanguages(const std::vector<std::string>& paths) {
  for (const auto& path : paths) add(path);
}

void SourceLanguages::add(std::string_view path) {
  static constexpr std::array<std::string_view, 6> CPP = {".cpp", ".cc", ".cxx", ".hpp", ".hh", ".hxx"};
  const std::string_view extension = extension_of(path);
  const bool c = extension == ".c";
  bool cpp = false;
  for (std::string_view e : CPP) cpp = cpp || extension == e;
  if (!c && !cpp) return;
  Counts& folder = folders_[folder_of(path)];
  (c ? folder.c : folder.cpp) += 1;
  (c ? all_.c : all_.cpp) += 1;
}

bool SourceLanguages::cpp_beside(std::string_view header_path) const {
  const auto found = folders_.find(folder_of(header_path));
  if (found != folders_.end()) return says_cpp(found->second);
  return says_cpp(all_);
}

namespace {

// Finds the C++-only constructs in a stream of tokens.
class Detector {
 public:
  // Takes the next token; true when a construct ends at it.
  bool feed(const Token& token) {
    for (std::size_t i = 0; i + 1 < last_.size(); ++i) last_[i] = last_[i + 1];
    last_.back() = token;
    const Token& t0 = before(0);  // this token
    const Token& t1 = before(1);
    const Token& t2 = before(2);
    const Token& t3 = before(3);
    const Token& t4 = before(4);
    // `class Name {`, `class Name :`, `class Name final`, with at most one
    // macro before the name; not a C struct tag or member spelled `class`.
    if (t0.is("{") || t0.is(":") || t0.is("final")) {
      if (t2.is("class") && t1.ident() && !t3.is("struct") && !t3.is("union") && !is_member_access(t3))
        return true;
      if (t3.is("class") && t2.ident() && t1.ident() && !t4.is("struct") && !t4.is("union") &&
          !is_member_access(t4)) {
        return true;
      }
    }
    // `enum class Name` / `enum struct Name`.
    if (t0.ident() && (t1.is("class") || t1.is("struct")) && t2.is("enum")) return true;
    // `namespace Name`, `namespace {`, `using namespace`.
    if (t1.is("namespace") && (t0.ident() || t0.is("{")) && !is_member_access(t2)) return true;
    // `template <`.
    if (t1.is("template") && t0.is("<") && !is_member_access(t2)) return true;
    // `a::b`, `::f`, `A::~A`.
    if (t1.is("::") && (t0.ident() || t0.is("~"))) return true;
    // `public:` as a class member list has it.
    if (t0.is(":") && (t1.is("public") || t1.is("private") || t1.is("protected")) &&
        (t2.is("{") || t2.is(";") || t2.is("}"))) {
      return true;
    }
    // extern "C++".
    return t0.kind == Kind::STRING && t0.text == "\"C++\"" && t1.is("extern");
  }

 private:
  const Token& before(std::size_t back) const { return last_[last_.size() - 1 - back]; }
  std::array<Token, 5> last_{};  // the last tokens seen, newest last
};

}  // namespace

bool has_cpp_constructs(std::string_view source) {
  Scanner scanner(source);
  Detector outside;
  Detector inside;
  bool found_inside = false;
  bool any_outside = false;
  for (Token token = scanner.next(); token.kind != Kind::NONE; token = scanner.next()) {
    if (token.in_cplusplus_group) {
      found_inside = found_inside || inside.feed(token);
      continue;
    }
    any_outside = true;
    if (outside.feed(token)) return true;
  }
  // A header written only inside `#if __cplusplus ...` groups is C++.
  return found_inside && !any_outside;
}

bool bytes_decide_language(std::string_view path, std::string_view language) {
  return language == "c" && ends_with(path, ".h");
}

std::string header_language(std::string_view path, bool cpp_constructs, const SourceLanguages& beside) {
  return cpp_constructs || beside.cpp_beside(path) ? "cpp" : "c";
}

std::string source_language(std::string_view path, std::string_view language, std::string_view source,
                            const SourceLanguages& beside) {
  if (!bytes_decide_language(path, language)) return std::string(language);
  return header_language(path, has_cpp_constructs(source), beside);
}

}  // namespace trevik::syntax
