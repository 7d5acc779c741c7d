#include <algorithm>
#include <utility>

#include "syntax/extract.hpp"
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

struct ByteRange {
  std::uint32_t start;
  std::uint32_t end;
};

// One sibling list being visited.
struct Frame {
  std::vector<Node> children;
  std::size_t index = 0;
  std::string qual_prefix;
  std::optional<std::string> parent_id;
  std::optional<ByteRange> extension;  // pending widening left by a wrapper
};

}  // namespace

std::vector<SyntaxSymbol> walk_declarations(std::string_view language, const Node& root,
                                            std::string_view source,
                                            std::string_view file_path,
                                            std::string_view file_hash) {
  return walk_declarations(rule_for(language), unwrap_rows(language), language == "cpp", root,
                           source, file_path, file_hash);
}

std::vector<SyntaxSymbol> walk_declarations(Rule rule, const std::vector<UnwrapRow>& rows,
                                            bool cpp_templates, const Node& root,
                                            std::string_view source,
                                            std::string_view file_path,
                                            std::string_view file_hash) {

  std::vector<SyntaxSymbol> symbols;
  std::vector<Frame> stack;
  stack.push_back(Frame{{root}, 0, "", std::nullopt, std::nullopt});

  while (!stack.empty()) {
    if (stack.back().index >= stack.back().children.size()) {
      stack.pop_back();
      continue;
    }
    Frame& frame = stack.back();
    const Node child = frame.children[frame.index++];

    // Unwrap wrappers, remembering the outermost byte range.
    Node node = child;
    ByteRange outer{child.start_byte(), child.end_byte()};
    bool unwrapped = false;
    for (Node inner = unwrap(rows, cpp_templates, node); !inner.is_null();
         inner = unwrap(rows, cpp_templates, node)) {
      node = inner;
      outer.start = std::min(outer.start, inner.start_byte());
      outer.end = std::max(outer.end, inner.end_byte());
      unwrapped = true;
    }
    std::optional<ByteRange> effective = frame.extension;
    if (unwrapped) {
      effective = effective ? ByteRange{std::min(effective->start, outer.start),
                                        std::max(effective->end, outer.end)}
                            : outer;
    }

    std::optional<RuleOutcome> outcome;
    if (rule != nullptr) outcome = rule(node, source);

    if (!outcome || outcome->candidates.empty()) {
      std::string prefix = frame.qual_prefix;
      if (outcome) prefix += outcome->qualifier_extension;
      std::optional<std::string> parent = frame.parent_id;
      stack.push_back(Frame{node.children(), 0, std::move(prefix), std::move(parent), effective});
      continue;
    }

    const Candidate& cand = outcome->candidates.front();
    SyntaxSymbol symbol{};
    symbol.name = text(source, cand.identifier);
    symbol.qualified_name = frame.qual_prefix + cand.qualifier_prefix + symbol.name;
    symbol.selection = node_span(cand.identifier);
    symbol.declaration = node_span(node);
    if (effective) {
      symbol.declaration.start_byte =
          std::min<std::int64_t>(symbol.declaration.start_byte, effective->start);
      symbol.declaration.end_byte =
          std::max<std::int64_t>(symbol.declaration.end_byte, effective->end);
    }
    symbol.symbol = syntax_id(file_path, file_hash, symbol.selection, cand.kind);
    symbol.file_path = std::string(file_path);
    symbol.kind = cand.kind;
    symbol.parent_symbol = frame.parent_id;

    if (outcome->is_header) {
      frame.qual_prefix = symbol.qualified_name + ".";
      frame.parent_id = symbol.symbol;
    } else {
      Frame inner{node.children(), 0, symbol.qualified_name + ".", symbol.symbol, std::nullopt};
      symbols.push_back(std::move(symbol));
      stack.push_back(std::move(inner));
      continue;
    }
    symbols.push_back(std::move(symbol));
  }
  return symbols;
}

}  // namespace trevik::syntax::detail
