/*
 * The tests fix the values that syntax records are built from: text cut out of a source by byte
 * offsets, the hashed id of a declaration, and the span copied from a parser node. Offsets count
 * bytes of UTF-8, so several sources hold characters of two or more bytes to tell bytes from
 * characters. The id tests write out the hashed text by hand and compare digests, so a change in
 * its layout fails here. Only the span test runs a parser, through a pool of its own.
 */
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "syntax/syntax.hpp"

namespace trevik::syntax {
namespace {

TEST(SliceText, BoundsAndStrictDecoding) {
  const std::string source = "ab\xC3\xA9z";  // a b é z: 5 bytes
  struct Case {
    long long start, end;
    std::string expected;
  };
  // Offsets resolve as in a Python slice: a negative one counts back from the 5 bytes, and the
  // result is clamped to 0..5. So {-3, -1} is bytes 2 to 4, the é, {-99, 2} starts at 0, and a
  // start past the end offset gives an empty string.
  const std::vector<Case> cases = {
      {0, 2, "ab"}, {2, 4, "\xC3\xA9"},   {0, 99, source}, {3, 3, ""},  {4, 2, ""},
      {-1, 5, "z"}, {-3, -1, "\xC3\xA9"}, {-99, 2, "ab"},  {4, 5, "z"}, {0, -99, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slice_text(source, c.start, c.end), c.expected) << c.start << ".." << c.end;
  }
  // Cutting through the two-byte character fails, from either side.
  EXPECT_THROW(slice_text(source, 3, 5), common::UnicodeDecodeError);
  EXPECT_THROW(slice_text(source, 0, 3), common::UnicodeDecodeError);
  // Encoded surrogates and overlong forms are errors; a BOM is a character.
  EXPECT_THROW(slice_text("\xED\xA0\x80", 0, 3), common::UnicodeDecodeError);
  EXPECT_THROW(slice_text("\xC0\xAF", 0, 2), common::UnicodeDecodeError);
  EXPECT_EQ(slice_text("\xEF\xBB\xBFx", 0, 4), "\xEF\xBB\xBFx");
}

TEST(SyntaxId, WorkedExample) {
  const std::string hash = "8f1a287a048be613b3d43cc2b8102165b3268565defbe8a0f0809c996f6f94b8";
  // Of this span only the bytes 21 and 25 enter the hashed JSON array; the lines and columns do
  // not.
  const Span area{21, 25, 1, 8, 1, 12};
  EXPECT_EQ(common::sha256_hex("[\"pkg/shape.py\",\"" + hash + "\",21,25,\"METHOD\"]"),
            "65c19e7c2651dbb6f4ba9100f659e96e2b669717525bf7f4decc31e8eda02955");
  EXPECT_EQ(syntax_id("pkg/shape.py", hash, area, DescriptorKind::METHOD),
            "syntax:65c19e7c2651dbb6f4ba9100f659e96e2b669717525bf7f4decc31e8eda02955");
  EXPECT_EQ(syntax_id("pkg/shape.py", hash, Span{6, 11, 0, 6, 0, 11}, DescriptorKind::TYPE),
            "syntax:c48e5ec688386541b898be32fa3c89c3d6e5331bb9198afef2cea9e99cd92c78");
  EXPECT_NE(syntax_id("pkg/shape.py", hash, area, DescriptorKind::TERM),
            syntax_id("pkg/shape.py", hash, area, DescriptorKind::METHOD));
  // A kind given as text is used unchanged.
  EXPECT_EQ(syntax_id("pkg/shape.py", hash, area, "METHOD"),
            syntax_id("pkg/shape.py", hash, area, DescriptorKind::METHOD));
}

TEST(SyntaxId, PathEscapesInTheJsonText) {
  const Span s{1, 2, 0, 1, 0, 2};
  struct Case {
    std::string path;
    std::string json_path;
  };
  // The \x01 and \x7f literals are split because a hex escape would otherwise take the b as a
  // further digit.
  const std::vector<Case> cases = {
      {"d\xC3\xA9j\xC3\xA0/x.py", "d\xC3\xA9j\xC3\xA0/x.py"},  // UTF-8 as itself
      {"a\"b.py", "a\\\"b.py"},
      {"a\\b.py", "a\\\\b.py"},
      {"a\tb.py", "a\\tb.py"},
      {std::string("a\x01"
                   "b.py"),
       "a\\u0001b.py"},
      {"a\x7f"
       "b.py",
       "a\x7f"
       "b.py"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syntax_id(c.path, "h", s, DescriptorKind::TYPE),
              "syntax:" + common::sha256_hex("[\"" + c.json_path + "\",\"h\",1,2,\"TYPE\"]"))
        << c.path;
  }
}

TEST(NodeSpan, CopiesBytesRowsAndByteColumns) {
  ParserPool pool;
  // The missing ";" the parser inserts is zero-width.
  const std::string source = "int x = 1\n";
  const Tree tree = pool.parse("c", source);
  std::vector<Node> stack{tree.root_node()};
  std::optional<Span> missing;
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    if (n.is_missing()) missing = detail::node_span(n);
    for (const Node& c : n.children()) stack.push_back(c);
  }
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->start_byte, missing->end_byte);
  EXPECT_EQ(missing->start_line, missing->end_line);
  EXPECT_EQ(missing->start_character, missing->end_character);

  const Tree t2 = pool.parse("python", "\xC3\xA9 = 1\ny = 2\n");
  const Node second = t2.root_node().child(1);
  // The first line takes 7 bytes, as é takes two, so `y = 2` covers bytes 7 to 12 in columns 0 to
  // 5 of row 1.
  EXPECT_EQ(detail::node_span(second), (Span{7, 12, 1, 0, 1, 5}));
  const Node first_left = t2.root_node().child(0).child(0).child_by_field_name("left");
  EXPECT_EQ(detail::node_span(first_left), (Span{0, 2, 0, 0, 0, 2}));
}

}  // namespace
}  // namespace trevik::syntax
