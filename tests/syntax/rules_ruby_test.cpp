// Ruby declarations: classes and modules with scoped names, methods on self,
// singleton class blocks, aliases and stabby lambdas.
#include <gtest/gtest.h>

#include "declaration_table.hpp"
#include "rules_real_sources.hpp"

namespace trevik::syntax::testing {
namespace {

// Pins down which rows the extractor yields for Ruby source. Short snippets run as parameterized
// cases through expect_case, a file with a broken module is compared row by row, and the larger
// store.rb sample is checked both whole and cut short. An expected row holds the kind, the
// qualified name, the parent's qualified name (empty when there is none), and the zero-based line
// and column where the declared name starts.
class RubyRules : public ::testing::TestWithParam<DeclCase> {};

// Each DeclCase below becomes its own test, with its label as the last part of the test name.
// Labels must therefore be unique within the suite and use only letters, digits and underscores,
// or googletest aborts while registering the tests.
TEST_P(RubyRules, YieldsTheDeclarations) { expect_case("ruby", GetParam(), "lib/sample.rb"); }

// For a scoped name the column is that of the last segment, and everything before it stays one
// verbatim prefix joined by a dot. In "class A::B::C" the name C starts at 6 + 6 = 12 and the row
// reads "A::B.C", with no parent because no enclosing declaration exists. For "def self.find"
// indented by two, the column skips the receiver: 2 + 4 + 5 = 11. A "class << self" block adds no
// level, so build is Foo.build with Foo as its parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, RubyRules,
    ::testing::Values(DeclCase{"scoped_class_name_qualifies_but_never_parents",
                               "class Admin::User\n"
                               "  def save; end\n"
                               "  def self.find; end\n"
                               "end\n",
                               {{"TYPE", "Admin.User", "", 0, 13},
                                {"METHOD", "Admin.User.save", "Admin.User", 1, 6},
                                {"METHOD", "Admin.User.find", "Admin.User", 2, 11}}},
                      DeclCase{"deep_scope_is_kept_verbatim_and_leading_scope_adds_nothing",
                               "class A::B::C; end\nclass ::Top; end\n",
                               {{"TYPE", "A::B.C", "", 0, 12}, {"TYPE", "Top", "", 1, 8}}},
                      DeclCase{"scoped_class_inside_module_is_parented_to_the_module",
                               "module Outer\n"
                               "  class Inner::Deep\n"
                               "    def run; end\n"
                               "  end\n"
                               "end\n",
                               {{"TYPE", "Outer", "", 0, 7},
                                {"TYPE", "Outer.Inner.Deep", "Outer", 1, 15},
                                {"METHOD", "Outer.Inner.Deep.run", "Outer.Inner.Deep", 2, 8}}},
                      DeclCase{"module_is_a_type_and_self_methods_belong_to_it",
                               "module Util\n  def self.format(x); end\nend\n",
                               {{"TYPE", "Util", "", 0, 7}, {"METHOD", "Util.format", "Util", 1, 11}}},
                      DeclCase{"singleton_class_block_is_transparent",
                               "class Foo\n"
                               "  class << self\n"
                               "    def build; end\n"
                               "  end\n"
                               "end\n",
                               {{"TYPE", "Foo", "", 0, 6}, {"METHOD", "Foo.build", "Foo", 2, 8}}},
                      DeclCase{"alias_names_the_new_method_and_alias_method_is_a_call",
                               "class Foo\n  alias greet hello\n  alias_method :hi, :hello\nend\n",
                               {{"TYPE", "Foo", "", 0, 6}, {"METHOD", "Foo.greet", "Foo", 1, 8}}},
                      DeclCase{"only_a_stabby_lambda_bound_to_a_local_name_is_a_method",
                               "square = ->(x) { x * x }\n"
                               "cube = lambda { |x| x * x * x }\n"
                               "@inst = ->(x) { x }\n"
                               "LIMIT = ->(x) { x }\n"
                               "a, b = ->(x) { x }, 1\n"
                               "count = 3\n",
                               {{"METHOD", "square", "", 0, 0}}},
                      DeclCase{"constants_attributes_blocks_and_calls_yield_nothing",
                               "class Cfg\n"
                               "  LIMIT = 3\n"
                               "  attr_accessor :name\n"
                               "  items.each { |i| puts i }\n"
                               "end\n",
                               {{"TYPE", "Cfg", "", 0, 6}}}),
    [](const auto& info) { return info.param.label; });

TEST(RubyRulesPartial, MembersOfABrokenModuleAreKeptUnqualified) {
  // The unfinished method turns the module into an error node: no row for
  // it, its members are found at file level, and the class after it is intact.
  const std::string source = "module M\n  def ok; end\n  def (x\nend\nclass Good\n  def run; end\nend\n";
  const ParsedSyntax parsed = extract_source("ruby", source);
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  // The full list is compared, so a row for M or for the nameless method would fail the test.
  // Good.run still has its qualifier and parent, which shows that the error does not leak into the
  // class that follows.
  const std::vector<DeclRow> expected = {
      {"METHOD", "ok", "", 1, 6}, {"TYPE", "Good", "", 4, 6}, {"METHOD", "Good.run", "Good", 5, 6}};
  EXPECT_EQ(rows_of(parsed), expected);
  expect_invariants(parsed, source);
}

TEST(RubyRulesSample, LargeFileKeepsInvariants) {
  // The rows listed are spot checks of exact positions, while the total of 40 catches a
  // declaration lost or invented elsewhere in the sample. Editing store.rb means updating both: a
  // line added near the top shifts the line number of each landmark below it.
  expect_sample("ruby", "store.rb", STATE_PARSED,
                {{"TYPE", "Shop::Billing.Invoice", "", 5, 21},
                 {"METHOD", "Shop::Billing.Invoice.total", "Shop::Billing.Invoice", 14, 6},
                 {"METHOD", "Shop::Billing.Invoice.build", "Shop::Billing.Invoice", 19, 8},
                 {"METHOD", "Shop.Formatting.money", "Shop.Formatting", 59, 4},
                 {"METHOD", "Shop.Reports.Daily.run", "Shop.Reports.Daily", 134, 15},
                 {"METHOD", "square", "", 164, 0}},
                40);
}

TEST(RubyRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  // The comparison is strict, so a returned count of exactly 12 fails.
  EXPECT_GT(extract_truncations("ruby", read_rule_sample("store.rb"), 24), 12);
}

}  // namespace
}  // namespace trevik::syntax::testing
