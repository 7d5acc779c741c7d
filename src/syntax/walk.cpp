#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <unordered_set>
#include <utility>

#include "syntax/extract.hpp"
#include "syntax/parser_pool.hpp"
#include "syntax/runtime_children.h"
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

struct ByteRange {
  std::uint32_t start;
  std::uint32_t end;
};

// Qualification prefix and parent in effect for a sibling list. Scopes are
// shared by index between frames and only added, never changed, so entering
// a node that declares nothing copies no text.
struct Scope {
  std::string qual_prefix;
  std::optional<std::string> parent_id;
  // The bytes of a declaration that the grammar parsed too wide: what lies
  // wholly outside them, though below its node, is in scope `outer`.
  std::optional<ByteRange> own;
  std::size_t outer = 0;
};

// One sibling list being visited.
struct Frame {
  std::vector<Node> children;
  std::size_t index = 0;
  std::size_t scope = 0;               // index into the walk's scopes
  std::optional<ByteRange> extension;  // pending widening left by a wrapper
};

// Which node symbols of a grammar the rule is called on, by symbol id,
// worked out once per grammar and list on each thread: comparing every
// node's type name with the rule's names cost more than the rest of a
// visit. Ids outside the table (the error symbol) always call the rule.
class RuleSymbols {
 public:
  RuleSymbols(const TSLanguage* language, const std::vector<std::string_view>* types) {
    if (types == nullptr || language == nullptr) return;
    const std::uint32_t count = ts_language_symbol_count(language);
    wanted_.assign(count, 0);
    for (std::uint32_t id = 0; id < count; ++id) {
      const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(id));
      if (name != nullptr && type_in(name, *types)) wanted_[id] = 1;
    }
    filtered_ = true;
  }
  bool filtered() const { return filtered_; }
  const std::uint8_t* table() const { return wanted_.data(); }
  std::uint32_t count() const { return static_cast<std::uint32_t>(wanted_.size()); }
  bool calls_rule(const Node& node) const {
    if (!filtered_) return true;
    const TSSymbol symbol = ts_node_symbol(node.raw());
    return symbol >= wanted_.size() || wanted_[symbol] != 0;
  }

 private:
  bool filtered_ = false;
  std::vector<std::uint8_t> wanted_;
};

const RuleSymbols& rule_symbols(const TSLanguage* language, const std::vector<std::string_view>* types) {
  struct Entry {
    const TSLanguage* language;
    const std::vector<std::string_view>* types;
    RuleSymbols symbols;
  };
  thread_local std::vector<std::unique_ptr<Entry>> known;
  for (const auto& entry : known) {
    if (entry->language == language && entry->types == types) return entry->symbols;
  }
  known.push_back(std::make_unique<Entry>(Entry{language, types, RuleSymbols(language, types)}));
  return known.back()->symbols;
}

// The regions of a file that a walk parses again as items (see
// RuleOutcome::items_in), and their trees, kept while the walk may visit
// their nodes. What is parsed again is bounded by a few times the file's
// size, so that macros nested in macros cannot make a walk quadratic, and
// each parse by a limit of CPU time.
class ItemRegions {
 public:
  explicit ItemRegions(std::size_t source_size) : left_(REPARSE_FACTOR * source_size + REPARSE_FLOOR) {}

  // The root of `ranges` of `source` parsed in the language of `node`'s
  // tree, or a null node where the budget is spent or no tree comes.
  Node parse(const Node& node, std::string_view source, const std::vector<TSRange>& ranges) {
    std::size_t bytes = 0;
    for (const TSRange& range : ranges) bytes += range.end_byte - range.start_byte;
    if (bytes > left_) return Node();
    left_ -= bytes;
    if (!parser_) parser_.reset(ts_parser_new());
    if (!parser_ || !ts_parser_set_language(parser_.get(), ts_node_language(node.raw())) ||
        !ts_parser_set_included_ranges(parser_.get(), ranges.data(), static_cast<std::uint32_t>(ranges.size())))
      return Node();
    ParseBudget budget(REPARSE_CPU_TIME);
    const TSParseOptions options{&budget, &ParseBudget::over};
    std::string_view text = source;
    const TSInput input{&text,
                        [](void* payload, std::uint32_t offset, TSPoint, std::uint32_t* read) -> const char* {
                          const auto& all = *static_cast<std::string_view*>(payload);
                          *read = offset < all.size() ? static_cast<std::uint32_t>(all.size() - offset) : 0;
                          return offset < all.size() ? all.data() + offset : "";
                        },
                        TSInputEncodingUTF8, nullptr};
    TSTree* tree = ts_parser_parse_with_options(parser_.get(), nullptr, input, options);
    if (tree == nullptr) {
      ts_parser_reset(parser_.get());
      return Node();
    }
    trees_.emplace_back(tree);
    return Node(ts_tree_root_node(tree));
  }

 private:
  static constexpr std::size_t REPARSE_FACTOR = 4;
  static constexpr std::size_t REPARSE_FLOOR = 4096;
  static constexpr std::chrono::seconds REPARSE_CPU_TIME{2};
  struct ParserDelete {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
  };
  struct TreeDelete {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
  };
  std::size_t left_;
  std::unique_ptr<TSParser, ParserDelete> parser_;
  std::vector<std::unique_ptr<TSTree, TreeDelete>> trees_;
};

}  // namespace

std::vector<SyntaxSymbol> walk_declarations(std::string_view language, const Node& root,
                                            std::string_view source, std::string_view file_path,
                                            std::string_view file_hash) {
  return walk_declarations(rule_for(language), unwrap_rows(language), language == "cpp", root, source,
                           file_path, file_hash, rule_types(language));
}

namespace {

// The symbols a walk declares and the scopes it opens: scope 0 is the
// file's, each later one adds to an earlier one.
class Declarations {
 public:
  Declarations(std::string_view source, std::string_view file_path, std::string_view file_hash)
      : source_(source), file_path_(file_path), make_id_(file_path, file_hash) {}

  // Where the walk goes after a node in scope `scope` the rule gave
  // `outcome` for: the scope of the node's children (none: they are not
  // visited) and that of its later siblings.
  struct Next {
    std::optional<std::size_t> children;
    std::size_t siblings;
    bool declared = false;  // the node emitted a declaration
  };

  Next take(const std::optional<RuleOutcome>& outcome, const Node& node, std::size_t list_scope,
            const std::optional<ByteRange>& effective) {
    std::size_t scope = list_scope;
    while (scopes_[scope].own &&
           (node.start_byte() >= scopes_[scope].own->end || node.end_byte() <= scopes_[scope].own->start)) {
      scope = scopes_[scope].outer;
    }
    // A candidate whose name node and kind an earlier declaration of the
    // file already took would repeat that declaration's identifier: it is
    // left out, and a node left with none is walked as one that declares
    // nothing (the earlier declaration, found first, stands).
    std::vector<const DeclarationCandidate*> fresh;
    if (outcome) {
      for (const DeclarationCandidate& cand : outcome->candidates) {
        if (taken_.insert(NameKey{cand.identifier.start_byte(),
                                  cand.name_end ? cand.name_end->byte : cand.identifier.end_byte(), cand.kind})
                .second)
          fresh.push_back(&cand);
      }
    }
    if (fresh.empty()) {
      std::size_t child_scope = scope;
      if (outcome && !outcome->qualifier_extension.empty()) {
        scopes_.push_back(
            Scope{scopes_[scope].qual_prefix + outcome->qualifier_extension, scopes_[scope].parent_id});
        child_scope = scopes_.size() - 1;
      }
      return {child_scope, list_scope};
    }

    // The first candidate scopes what follows; further ones (the other
    // names of a typedef) are its siblings, in the same scope.
    const std::size_t first = symbols_.size();
    for (const DeclarationCandidate* fresh_candidate : fresh) {
      const DeclarationCandidate& cand = *fresh_candidate;
      SyntaxSymbol symbol{};
      symbol.selection = node_span(cand.identifier);
      if (cand.name_end) {
        symbol.selection.end_byte = cand.name_end->byte;
        symbol.selection.end_line = cand.name_end->point.row;
        symbol.selection.end_character = cand.name_end->point.column;
      }
      symbol.name = slice_text(source_, symbol.selection.start_byte, symbol.selection.end_byte);
      symbol.qualified_name = scopes_[scope].qual_prefix + cand.qualifier_prefix + symbol.name;
      symbol.declaration = node_span(node);
      if (effective) {
        symbol.declaration.start_byte =
            std::min<std::int64_t>(symbol.declaration.start_byte, effective->start);
        symbol.declaration.end_byte = std::max<std::int64_t>(symbol.declaration.end_byte, effective->end);
      }
      if (outcome->declaration_start) {
        symbol.declaration.start_byte = outcome->declaration_start->byte;
        symbol.declaration.start_line = outcome->declaration_start->point.row;
        symbol.declaration.start_character = outcome->declaration_start->point.column;
      }
      if (outcome->declaration_end) {
        symbol.declaration.end_byte = outcome->declaration_end->byte;
        symbol.declaration.end_line = outcome->declaration_end->point.row;
        symbol.declaration.end_character = outcome->declaration_end->point.column;
      }
      if (cand.own_span) {
        const auto& [start, end] = *cand.own_span;
        symbol.declaration = Span{.start_byte = start.byte,
                                  .end_byte = end.byte,
                                  .start_line = start.point.row,
                                  .start_character = start.point.column,
                                  .end_line = end.point.row,
                                  .end_character = end.point.column};
      }
      symbol.symbol = make_id_(symbol.selection, cand.kind);
      symbol.file_path = std::string(file_path_);
      symbol.kind = cand.kind;
      symbol.parent_symbol = scopes_[scope].parent_id;
      symbols_.push_back(std::move(symbol));
    }

    // Either way the new scope is "<qualified name>." under the first symbol:
    // for a header it replaces the current list's scope (later siblings),
    // else it is the scope of the node's own children.
    Scope declared_scope{symbols_[first].qualified_name + ".", symbols_[first].symbol};
    if (outcome->declaration_start || outcome->declaration_end) {
      declared_scope.own = ByteRange{outcome->declaration_start ? outcome->declaration_start->byte : node.start_byte(),
                                     outcome->declaration_end ? outcome->declaration_end->byte : node.end_byte()};
      declared_scope.outer = scope;
    }
    scopes_.push_back(std::move(declared_scope));
    const std::size_t declared = scopes_.size() - 1;
    if (outcome->is_header) return {std::nullopt, declared, true};
    return {declared, list_scope, true};
  }

  std::vector<SyntaxSymbol> take_symbols() { return std::move(symbols_); }

 private:
  std::string_view source_;
  std::string_view file_path_;
  const SyntaxIdWriter make_id_;
  // What makes a declaration's identifier within the file: its name's
  // bytes and its kind.
  struct NameKey {
    std::uint32_t start;
    std::uint32_t end;
    DescriptorKind kind;
    bool operator==(const NameKey&) const = default;
  };
  struct NameKeyHash {
    std::size_t operator()(const NameKey& key) const {
      return std::hash<std::uint64_t>()((std::uint64_t{key.start} << 32 | key.end) * 31 +
                                        static_cast<std::uint64_t>(key.kind));
    }
  };
  std::vector<SyntaxSymbol> symbols_;
  std::vector<Scope> scopes_{Scope{}};
  std::unordered_set<NameKey, NameKeyHash> taken_;
};

// The walk inside the runtime (trevik_ts_walk_scoped), for a rule called on
// the symbols of a table alone and with no wrappers to look through: the
// same symbols in the same order as the walk over lists of children below,
// without gathering any. False when the runtime's walk ran out of memory;
// a rule's error is raised.
bool walk_in_runtime(Rule rule, const RuleSymbols& wanted, const Node& root, std::string_view source,
                     Declarations& declarations) {
  struct Context {
    Rule rule;
    std::string_view source;
    Declarations& declarations;
    std::exception_ptr error;
  } context{rule, source, declarations, nullptr};
  // Scopes fit in the runtime's handles: a walk opens at most one per node.
  const TrevikScopedVisit visit = [](TSNode raw, std::uint32_t scope, std::uint32_t* siblings, void* data) {
    auto& context = *static_cast<Context*>(data);
    try {
      const Node node(raw);
      const Declarations::Next next =
          context.declarations.take(context.rule(node, context.source), node, scope, std::nullopt);
      *siblings = static_cast<std::uint32_t>(next.siblings);
      return next.children ? static_cast<std::uint32_t>(*next.children) : TREVIK_WALK_SKIP;
    } catch (...) {
      context.error = std::current_exception();
      return TREVIK_WALK_STOP;
    }
  };
  // The root is the walk's first node, in scope 0.
  if (root.child_count() == 0) return true;
  std::uint32_t below = 0, ignored = 0;
  if (wanted.calls_rule(root)) below = visit(root.raw(), 0, &ignored, &context);
  if (below == TREVIK_WALK_STOP) std::rethrow_exception(context.error);
  if (below == TREVIK_WALK_SKIP) return true;
  const std::uint32_t outcome = trevik_ts_walk_scoped(root.raw(), below, wanted.table(), wanted.count(), visit, &context);
  if (context.error) std::rethrow_exception(context.error);
  return outcome == 0;
}

}  // namespace

std::vector<SyntaxSymbol> walk_declarations(Rule rule, const std::vector<UnwrapRow>& rows, bool cpp_templates,
                                            const Node& root, std::string_view source,
                                            std::string_view file_path, std::string_view file_hash,
                                            const std::vector<std::string_view>* types) {
  const RuleSymbols& rule_symbols_of_tree =
      rule_symbols(types != nullptr ? ts_node_language(root.raw()) : nullptr, types);
  if (rule != nullptr && rule_symbols_of_tree.filtered() && rows.empty() && !cpp_templates) {
    Declarations declarations(source, file_path, file_hash);
    if (walk_in_runtime(rule, rule_symbols_of_tree, root, source, declarations))
      return declarations.take_symbols();
  }
  Declarations declarations(source, file_path, file_hash);
  ItemRegions regions(source.size());
  std::vector<Frame> stack;
  std::vector<std::vector<Node>> spare;  // child-list storage of popped frames

  auto push = [&](const Node& node, std::size_t scope, std::optional<ByteRange> extension) {
    // Tokens hold nothing to visit (see below): only the children that
    // have children of their own are taken, and a node whose visible
    // descendants are its children alone has none.
    if (ts_node_descendant_count(node.raw()) == node.child_count() + 1) return;
    std::vector<Node> children;
    if (!spare.empty()) {
      children = std::move(spare.back());
      spare.pop_back();
    }
    node.branch_children_into(children);
    if (children.empty()) {
      spare.push_back(std::move(children));
      return;
    }
    stack.push_back(Frame{std::move(children), 0, scope, extension});
  };

  stack.push_back(Frame{{root}, 0, 0, std::nullopt});
  while (!stack.empty()) {
    if (stack.back().index >= stack.back().children.size()) {
      spare.push_back(std::move(stack.back().children));
      stack.pop_back();
      continue;
    }
    Frame& frame = stack.back();
    const Node child = frame.children[frame.index++];
    // A node without children is a token: every name a rule declares is a
    // node below the one it looks at, a wrapper's inner declaration too, so
    // no rule finds anything here and there is nothing below to walk. Only
    // the root can be one: the frames below it hold no tokens.
    if (child.child_count() == 0) continue;
    const std::size_t scope = frame.scope;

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
      effective =
          effective ? ByteRange{std::min(effective->start, outer.start), std::max(effective->end, outer.end)}
                    : outer;
    }

    std::optional<RuleOutcome> outcome;
    if (rule != nullptr && rule_symbols_of_tree.calls_rule(node)) outcome = rule(node, source);
    const Declarations::Next next = declarations.take(outcome, node, scope, effective);
    frame.scope = next.siblings;  // `frame` is still the top: nothing was pushed
    if (!next.children) continue;
    if (outcome && !next.declared && !outcome->items_in.empty()) {
      // The node's own children are tokens: the items are in the regions.
      if (const Node items = regions.parse(node, source, outcome->items_in); !items.is_null())
        push(items, *next.children, effective);
      continue;
    }
    // A declaration's children start with no pending widening.
    push(node, *next.children, next.declared ? std::nullopt : effective);
  }
  return declarations.take_symbols();
}

}  // namespace trevik::syntax::detail
