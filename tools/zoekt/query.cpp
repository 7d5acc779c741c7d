#include "zoekt/query.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "common/text.hpp"

namespace trevik::zoekt {

namespace {

enum class CaseMode { Auto, Yes, No };

constexpr std::string_view METACHARACTERS = "\\.+*?()|[]{}^$";
// Deepest nesting of parentheses and negations a query may have: the parser
// and the evaluation recurse once per level.
constexpr int MAX_NESTING = 100;
// Most terms a query may have: each is a compiled regular expression and a
// prefilter, evaluated on every candidate file.
constexpr int MAX_TERMS = 1000;
// Longest query that a parse error quotes back as the query to send instead.
constexpr std::size_t HINT_QUERY_LIMIT = 200;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An upper-case letter, in any script, outside an escape sequence ("\S"
// asks for no case).
bool has_upper(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '\\') {
      i += 2;
      continue;
    }
    common::CodePoint point = common::code_point_at(pattern, i);
    if (point.valid && u_isupper(static_cast<UChar32>(point.cp))) return true;
    i += point.length;
  }
  return false;
}

// A pattern node; compile() applies the case rule and compiles it.
QueryNode pattern_node(QueryNode::Kind kind, std::string source, std::string written) {
  QueryNode node;
  node.kind = kind;
  node.source = std::move(source);
  node.text = std::move(written);
  return node;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  QueryNode parse() {
    QueryNode root = parse_or(0);
    skip_blanks();
    if (i_ < s_.size()) throw QueryError(with_hint("unbalanced parenthesis: unexpected \")\""));
    compile(root);
    return root;
  }

 private:
  // `message`, then how to ask for the whole query as text: code pasted as a
  // query (`func (b *Block) Add`, `std::string`, `f(x`) reads as groups,
  // regular expressions and fields.
  std::string with_hint(const std::string& message) const {
    std::string hint = message +
                       " (parentheses group, bare words are regular expressions and a word before \":\" is a "
                       "field; to search for the text as written, quote it";
    if (s_.size() > HINT_QUERY_LIMIT) return hint + ")";
    hint += ": \"";
    for (char c : s_) {
      if (c == '"' || c == '\\') hint += '\\';
      hint += c;
    }
    return hint + "\")";
  }

  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }

  bool at_or() const {
    if (s_.substr(i_, 2) != "or") return false;
    std::size_t after = i_ + 2;
    return after == s_.size() || is_blank(s_[after]) || s_[after] == '(';
  }

  QueryNode parse_or(int depth) {
    std::vector<QueryNode> alternatives;
    alternatives.push_back(parse_and(depth));
    while (true) {
      skip_blanks();
      if (i_ >= s_.size() || !at_or()) break;
      i_ += 2;
      if (alternatives.back().kind == QueryNode::Kind::And && alternatives.back().children.empty()) {
        throw QueryError("\"or\" needs a term on its left");
      }
      alternatives.push_back(parse_and(depth));
      if (alternatives.back().kind == QueryNode::Kind::And && alternatives.back().children.empty()) {
        throw QueryError("\"or\" needs a term on its right");
      }
    }
    if (alternatives.size() == 1) return std::move(alternatives.front());
    QueryNode node;
    node.kind = QueryNode::Kind::Or;
    node.children = std::move(alternatives);
    return node;
  }

  // Terms up to ")", "or" or the end; an empty sequence is an And without children.
  QueryNode parse_and(int depth) {
    QueryNode node;
    node.kind = QueryNode::Kind::And;
    while (true) {
      skip_blanks();
      if (i_ >= s_.size() || at_or()) break;
      if (s_[i_] == ')') {
        if (depth == 0) throw QueryError(with_hint("unbalanced parenthesis: unexpected \")\""));
        break;
      }
      if (auto term = parse_term(depth)) node.children.push_back(std::move(*term));
    }
    if (node.children.size() == 1) return std::move(node.children.front());
    return node;
  }

  // One term; none for a term that only sets an option (case:).
  std::optional<QueryNode> parse_term(int depth) {
    char c = s_[i_];
    if (c == '-' && i_ + 1 < s_.size() && !is_blank(s_[i_ + 1])) {
      ++i_;
      Nested nested(*this);
      auto inner = parse_term(depth);
      if (!inner) throw QueryError("cannot negate \"case:\"");
      QueryNode node;
      node.kind = QueryNode::Kind::Not;
      node.children.push_back(std::move(*inner));
      return node;
    }
    if (c == '(') {
      ++i_;
      Nested nested(*this);
      QueryNode group = parse_or(depth + 1);
      skip_blanks();
      if (i_ >= s_.size() || s_[i_] != ')') {
        throw QueryError(with_hint("unbalanced parenthesis: missing \")\""));
      }
      ++i_;
      if (group.kind == QueryNode::Kind::And && group.children.empty()) {
        throw QueryError("empty parentheses");
      }
      return group;
    }
    if (++terms_ > MAX_TERMS) {
      throw QueryError("query has more than " + std::to_string(MAX_TERMS) + " terms");
    }
    if (c == '"') {
      std::string phrase = read_quoted();
      return pattern_node(QueryNode::Kind::Content, re2::RE2::QuoteMeta(phrase), phrase);
    }
    std::size_t j = i_;
    while (j < s_.size() && is_letter(s_[j])) ++j;
    if (j > i_ && j < s_.size() && s_[j] == ':') {
      std::string field(s_.substr(i_, j - i_));
      i_ = j + 1;
      return parse_field(field);
    }
    std::string word = read_word();
    return pattern_node(QueryNode::Kind::Content, bare_pattern(word), word);
  }

  std::optional<QueryNode> parse_field(const std::string& field) {
    bool quoted = i_ < s_.size() && s_[i_] == '"';
    std::string value = quoted ? read_quoted() : read_word();
    if (value.empty() && !quoted) throw QueryError("missing value after \"" + field + ":\"");
    using Kind = QueryNode::Kind;
    if (field == "case") {
      if (value == "yes")
        case_mode_ = CaseMode::Yes;
      else if (value == "no")
        case_mode_ = CaseMode::No;
      else if (value == "auto")
        case_mode_ = CaseMode::Auto;
      else
        throw QueryError("unknown case argument \"" + value + "\", want {yes,no,auto}");
      return std::nullopt;
    }
    auto pattern = [&] { return quoted ? re2::RE2::QuoteMeta(value) : bare_pattern(value); };
    if (field == "r" || field == "repo") return pattern_node(Kind::Repo, pattern(), value);
    if (field == "f" || field == "file") return pattern_node(Kind::FileName, pattern(), value);
    if (field == "c" || field == "content") return pattern_node(Kind::Content, pattern(), value);
    if (field == "regex") return pattern_node(Kind::Content, value, value);
    if (field == "b" || field == "branch") return pattern_node(Kind::Branch, pattern(), value);
    if (field == "sym") {
      // Symbols are not indexed apart: a symbol query matches the
      // identifier as a whole word in the content.
      return pattern_node(Kind::Content, "\\b(?:" + pattern() + ")\\b", value);
    }
    if (field == "l" || field == "lang") {
      QueryNode node;
      node.kind = Kind::Lang;
      node.text = value;
      return node;
    }
    if (field == "type") return QueryNode{};
    throw QueryError(with_hint("unknown field \"" + field + ":\""));
  }

  static std::string bare_pattern(const std::string& word) {
    return word.find_first_of(METACHARACTERS) == std::string::npos ? re2::RE2::QuoteMeta(word) : word;
  }

  // A double-quoted string in which \" and \\ stand for " and \ (any other
  // backslash stays); the quotes are not kept.
  std::string read_quoted() {
    std::size_t start = i_++;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\\')) ++i_;
      out += s_[i_++];
    }
    if (i_ >= s_.size()) throw QueryError("unterminated quoted string at offset " + std::to_string(start));
    ++i_;
    return out;
  }

  // Up to a blank, or a ")" that closes no parenthesis opened inside the word.
  std::string read_word() {
    std::size_t start = i_;
    int nesting = 0;
    while (i_ < s_.size() && !is_blank(s_[i_])) {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        i_ += 2;
        continue;
      }
      if (c == '(') ++nesting;
      if (c == ')') {
        if (nesting == 0) break;
        --nesting;
      }
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  // Applies the case rule (which holds for the whole query) and compiles
  // every pattern.
  void compile(QueryNode& node) {
    for (auto& child : node.children) compile(child);
    using Kind = QueryNode::Kind;
    if (node.kind != Kind::Content && node.kind != Kind::FileName && node.kind != Kind::Repo &&
        node.kind != Kind::Branch) {
      return;
    }
    const std::string& written = node.text;
    bool sensitive = case_mode_ == CaseMode::Yes || (case_mode_ == CaseMode::Auto && has_upper(written));
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(sensitive);
    std::string full = "(?m)" + node.source;
    auto regex = std::make_shared<re2::RE2>(full, options);
    if (!regex->ok()) {
      std::string reason = regex->error();
      if (auto flag = reason.find("(?m)"); flag != std::string::npos) reason.erase(flag, 4);
      throw QueryError(with_hint("bad regular expression \"" + written + "\": " + reason));
    }
    node.regex = regex;
    if (node.kind != Kind::Content) return;
    auto prefilter = std::make_shared<Prefilter>();
    prefilter->filter = std::make_unique<re2::FilteredRE2>(3);
    int id = 0;
    prefilter->filter->Add(full, options, &id);
    prefilter->filter->Compile(&prefilter->atoms);
    // A pattern with usable literals is potential only for some atom sets;
    // with none, the empty set already makes it potential.
    std::vector<int> potential;
    prefilter->filter->AllPotentials({}, &potential);
    prefilter->unfiltered = !potential.empty();
    node.prefilter = prefilter;
    if (!written.empty() && node.source == re2::RE2::QuoteMeta(written)) {
      bool ascii = std::all_of(written.begin(), written.end(), [](char c) { return (c & 0x80) == 0; });
      if (sensitive) {
        node.literal = written;
      } else if (ascii) {
        node.literal = fold_ascii(written);
      }
    }
  }

  // One level of nesting while it is parsed.
  struct Nested {
    explicit Nested(Parser& parser) : parser(parser) {
      if (++parser.nesting_ > MAX_NESTING) {
        throw QueryError("query nests more than " + std::to_string(MAX_NESTING) + " levels deep");
      }
    }
    ~Nested() { --parser.nesting_; }
    Parser& parser;
  };

  std::string_view s_;
  std::size_t i_ = 0;
  int nesting_ = 0;
  int terms_ = 0;
  CaseMode case_mode_ = CaseMode::Auto;
};

}  // namespace

QueryNode parse_query(std::string_view text) { return Parser(text).parse(); }

std::string fold_ascii(std::string_view text) {
  std::string out(text.size(), '\0');
  std::transform(text.begin(), text.end(), out.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return out;
}

}  // namespace trevik::zoekt
