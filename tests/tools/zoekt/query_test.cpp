/*
 * Checks parse_query through its results: the tree it builds, the QueryError it throws, and the
 * literal atoms it attaches to content patterns. Trees are flattened to text by a recursive
 * helper, so a case is just a query and a string. Malformed queries are matched on a fragment of
 * the message, and a suggested quoting is fed back into the parser. The tests share no state.
 */
#include "zoekt/query.hpp"

#include <gtest/gtest.h>

namespace trevik::zoekt {
namespace {

using Kind = QueryNode::Kind;

// A compact picture of a parsed query: And(...), Or(...), Not(...),
// content/file/repo/branch patterns with their case, lang, true.
std::string shape(const QueryNode& node) {
  auto list = [&](const char* name) {
    std::string out = name;
    out += "(";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i) out += ",";
      out += shape(node.children[i]);
    }
    return out + ")";
  };
  // The case mark comes from the compiled regex's options, not from the text, so it shows what
  // matching will really do: "Foo" gives "c=Foo", "case:no Foo" gives "c~Foo".
  auto pattern = [&](const char* name) {
    return std::string(name) + (node.regex->options().case_sensitive() ? "=" : "~") + node.text;
  };
  switch (node.kind) {
    case Kind::And: return list("And");
    case Kind::Or: return list("Or");
    case Kind::Not: return list("Not");
    case Kind::Const: return node.value ? "true" : "false";
    case Kind::Content: return pattern("c");
    case Kind::FileName: return pattern("f");
    case Kind::Repo: return pattern("r");
    case Kind::Branch: return pattern("b");
    case Kind::Lang: return "lang:" + node.text;
  }
  // A kind without a case above ends here and fails the comparison, as no expected shape holds a
  // "?".
  return "?";
}

TEST(ZoektQuery, ParsesTheSupportedForms) {
  struct Case {
    const char* query;
    const char* expected;
  };
  // Terms side by side bind tighter than "or", and a group of one term collapses to that term. A
  // parenthesis inside a word belongs to the regex, as in "foo(bar)". A capital makes a pattern
  // case-sensitive, but not the one in an escape such as "\S".
  const Case cases[] = {
      {"foo", "c~foo"},
      {"Foo", "c=Foo"},
      {"a b", "And(c~a,c~b)"},
      {"a b or c", "Or(And(c~a,c~b),c~c)"},
      {"a (b or c)", "And(c~a,Or(c~b,c~c))"},
      {"-f:test foo", "And(Not(f~test),c~foo)"},
      {"-(a or b)", "Not(Or(c~a,c~b))"},
      {"\"foo bar\"", "c~foo bar"},
      {"\"say \\\"hi\\\" \\d\"", "c~say \"hi\" \\d"},
      {"f:\"a b\" x", "And(f~a b,c~x)"},
      {"r:demo (config or loader)", "And(r~demo,Or(c~config,c~loader))"},
      {"repo:demo file:main.go content:x", "And(r~demo,f~main.go,c~x)"},
      {"case:yes foo", "c=foo"},
      {"case:no Foo", "c~Foo"},
      {"case:auto Foo", "c=Foo"},
      {"\\Sfoo", "c~\\Sfoo"},
      {"Écrit", "c=Écrit"},
      {"écrit", "c~écrit"},
      {"lang:python l:Go", "And(lang:python,lang:Go)"},
      {"regex:a.b sym:Parser", "And(c~a.b,c=Parser)"},
      {"branch:main b:HEAD x", "And(b~main,b=HEAD,c~x)"},
      {"type:file x", "And(true,c~x)"},
      {"foo(bar) baz", "And(c~foo(bar),c~baz)"},
      {"(foo(bar))", "c~foo(bar)"},
      {"", "And()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(shape(parse_query(c.query)), c.expected);
  }
  // Exactly 100 levels must still parse; the rejected queries further down go beyond that.
  std::string deep = std::string(100, '(') + "x" + std::string(100, ')');
  EXPECT_EQ(shape(parse_query(deep)), "c~x");
}

// Code pasted as a query is told how to send it as text, and the query the
// message quotes back parses as that one phrase.
TEST(ZoektQuery, ParseErrorsQuoteTheQueryToSendAsText) {
  const std::string cases[] = {"func (b *Block) AddEdgeTo", "std::string", "f(x", "a) \"b\\c\""};
  for (const auto& query : cases) {
    SCOPED_TRACE(query);
    try {
      parse_query(query);
      ADD_FAILURE() << "parsed";
    } catch (const QueryError& error) {
      const std::string message = error.what();
      const std::string marker = "quote it: ";
      const auto at = message.find(marker);
      ASSERT_NE(at, std::string::npos) << message;
      ASSERT_EQ(message.back(), ')') << message;
      // Takes what lies between the marker and the closing ")". With the 10-character marker at 20
      // in a message of 45, it copies 45 - 1 - 20 - 10 = 14 characters from 30, leaving out the
      // last.
      const std::string suggested = message.substr(at + marker.size(), message.size() - 1 - at - marker.size());
      const QueryNode phrase = parse_query(suggested);
      EXPECT_EQ(phrase.kind, QueryNode::Kind::Content);
      EXPECT_EQ(phrase.text, query);
    }
  }
  try {
    // A long query still fails, but its message must not quote it back.
    parse_query("(" + std::string(300, 'a'));
    ADD_FAILURE() << "parsed";
  } catch (const QueryError& error) {
    EXPECT_EQ(std::string(error.what()).find("quote it: "), std::string::npos) << error.what();
  }
}

TEST(ZoektQuery, RejectsMalformedQueries) {
  struct Case {
    std::string query;
    const char* fragment;
  };
  // The 100,000 open parentheses also lack their closing ones, yet the depth error is expected, so
  // depth has to be checked on the way down.
  const Case cases[] = {
      {"foo:bar", "unknown field \"foo:\""},
      {"std::string", "unknown field"},
      {"a(", "bad regular expression \"a(\": missing ): a("},
      {"f:[z-a]", "bad regular expression"},
      {"(a", "missing \")\""},
      {"a)", "unexpected \")\""},
      {"case:maybe x", "unknown case argument"},
      {"f: x", "missing value after \"f:\""},
      {"or a", "needs a term on its left"},
      {"a or", "needs a term on its right"},
      {"\"abc", "unterminated quoted string"},
      {"()", "empty parentheses"},
      {std::string(100000, '('), "nests more than 100 levels deep"},
      {std::string(5000, '-') + "x", "nests more than 100 levels deep"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters to keep the huge queries out of the failure output.
    SCOPED_TRACE(c.query.substr(0, 40));
    try {
      parse_query(c.query);
      ADD_FAILURE() << "parsed";
    } catch (const QueryError& error) {
      EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
    }
  }
}

TEST(ZoektQuery, ContentPatternsCarryTheirLiteralPrefilter) {
  auto literal = parse_query("parse_config");
  ASSERT_FALSE(literal.prefilter->unfiltered);
  EXPECT_EQ(literal.prefilter->atoms, std::vector<std::string>{"parse_config"});

  auto regex = parse_query("Foo.*Bar");
  ASSERT_FALSE(regex.prefilter->unfiltered);
  EXPECT_EQ(regex.prefilter->atoms.size(), 2u);

  // Nothing of three characters or more to look for: every file is a candidate.
  EXPECT_TRUE(parse_query("a.b").prefilter->unfiltered);
  // "x" alone can match, so requiring "longer" would lose files.
  EXPECT_TRUE(parse_query("x|longer").prefilter->unfiltered);
}

}  // namespace
}  // namespace trevik::zoekt
