#include "syntax/node.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "syntax/runtime_children.h"
#include "syntax/tree_arena.hpp"

namespace trevik::syntax {

namespace {

// One cursor per thread, reset onto each node: creating a cursor allocates.
class ThreadCursor {
 public:
  ThreadCursor() : cursor_(ts_tree_cursor_new(TSNode{})) {}
  ~ThreadCursor() { ts_tree_cursor_delete(&cursor_); }
  ThreadCursor(const ThreadCursor&) = delete;
  ThreadCursor& operator=(const ThreadCursor&) = delete;
  TSTreeCursor* at(TSNode node) {
    ts_tree_cursor_reset(&cursor_, node);
    return &cursor_;
  }

 private:
  TSTreeCursor cursor_;
};

TSTreeCursor* cursor_at(TSNode node) {
  thread_local ThreadCursor cursor;
  return cursor.at(node);
}

// The id of a field name in a grammar, as ts_language_field_id_for_name
// gives it. That scans the grammar's field names; the rules ask for a few
// names over and over, so each thread keeps the ids it found, each checked
// against the text of the name it stands for before it is used.
TSFieldId field_id(const TSLanguage* language, std::string_view name) {
  struct Known {
    const TSLanguage* language = nullptr;
    TSFieldId id = 0;
  };
  constexpr std::size_t SLOTS = 64;
  thread_local std::array<Known, SLOTS> known{};
  const auto key = reinterpret_cast<std::uintptr_t>(name.data()) ^ (name.size() << 3);
  Known& slot = known[(key ^ (key >> 7)) % SLOTS];
  if (slot.language == language) {
    const char* text = ts_language_field_name_for_id(language, slot.id);
    if (text != nullptr && std::string_view(text) == name) return slot.id;
  }
  const TSFieldId id =
      ts_language_field_id_for_name(language, name.data(), static_cast<std::uint32_t>(name.size()));
  if (id != 0) slot = {language, id};
  return id;
}
// The most children the buffer a thread keeps for Node::children_into holds.
constexpr std::uint32_t BUFFERED_CHILDREN_MAX = 4096;

}  // namespace

Node::Node(TSNode node) : node_(node), null_(ts_node_is_null(node)) {}

std::string_view Node::type() const { return null_ ? std::string_view() : ts_node_type(node_); }
bool Node::is_named() const { return !null_ && ts_node_is_named(node_); }
bool Node::is_missing() const { return !null_ && ts_node_is_missing(node_); }
bool Node::has_error() const { return !null_ && ts_node_has_error(node_); }
std::uint32_t Node::start_byte() const { return ts_node_start_byte(node_); }
std::uint32_t Node::end_byte() const { return ts_node_end_byte(node_); }
TSPoint Node::start_point() const { return ts_node_start_point(node_); }
TSPoint Node::end_point() const { return ts_node_end_point(node_); }
std::uint32_t Node::child_count() const { return null_ ? 0 : ts_node_child_count(node_); }
Node Node::child(std::uint32_t index) const { return null_ ? Node() : Node(ts_node_child(node_, index)); }
Node Node::parent() const { return null_ ? Node() : Node(ts_node_parent(node_)); }
Node Node::previous_sibling() const { return null_ ? Node() : Node(ts_node_prev_sibling(node_)); }

Node Node::next_sibling() const { return null_ ? Node() : Node(ts_node_next_sibling(node_)); }

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  children_into(out);
  return out;
}

void Node::collect_children(std::vector<Node>& out, bool branches_only) const {
  out.clear();
  if (null_) return;
  const std::uint32_t count = ts_node_child_count(node_);
  if (count == 0) return;
  out.reserve(count);
  // One pass over the children inside the runtime: ts_node_child(i) scans
  // from the first child each time, and a cursor's step costs several times
  // a scan's. The pass fills a buffer the thread keeps, but a node with more
  // children than that holds (a generated table's initializer, say) has one
  // for the call alone: sized for it, the thread's buffer would stay some
  // megabytes large on every worker for the rest of the run.
  thread_local std::vector<TSNode> kept;
  std::unique_ptr<TSNode[]> once;
  TSNode* found = nullptr;
  if (count <= BUFFERED_CHILDREN_MAX) {
    if (kept.size() < count) kept.resize(count);
    found = kept.data();
  } else {
    once = std::make_unique_for_overwrite<TSNode[]>(count);
    found = once.get();
  }
  const std::uint32_t written = trevik_ts_node_children(node_, found, count, branches_only);
  if (branches_only ? written <= count : written == count) {
    for (std::uint32_t i = 0; i < written; ++i) out.emplace_back(found[i]);
    return;
  }
  // Children nested too deep under hidden nodes for that pass.
  TSTreeCursor* cursor = cursor_at(node_);
  if (ts_tree_cursor_goto_first_child(cursor)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(cursor);
      if (!branches_only || ts_node_child_count(child) > 0) out.emplace_back(child);
    } while (ts_tree_cursor_goto_next_sibling(cursor));
  }
}

void Node::children_into(std::vector<Node>& out) const { collect_children(out, false); }

void Node::branch_children_into(std::vector<Node>& out) const { collect_children(out, true); }

Node Node::child_by_field_name(std::string_view field_name) const {
  if (null_) return Node();
  return Node(ts_node_child_by_field_id(node_, field_id(ts_tree_language(node_.tree), field_name)));
}

std::string_view Node::field_name_for_child(std::uint32_t index) const {
  if (null_) return {};
  const char* name = ts_node_field_name_for_child(node_, index);
  return name ? std::string_view(name) : std::string_view();
}

std::vector<Node> Node::children_by_field_name(std::string_view field_name) const {
  std::vector<Node> out;
  if (null_ || ts_node_child_count(node_) == 0) return out;
  TSTreeCursor* cursor = cursor_at(node_);
  if (ts_tree_cursor_goto_first_child(cursor)) {
    do {
      const char* name = ts_tree_cursor_current_field_name(cursor);
      if (name && field_name == name) out.emplace_back(ts_tree_cursor_current_node(cursor));
    } while (ts_tree_cursor_goto_next_sibling(cursor));
  }
  return out;
}

bool operator==(const Node& a, const Node& b) {
  if (a.null_ || b.null_) return a.null_ == b.null_;
  return ts_node_eq(a.node_, b.node_);
}

namespace {

// Deletes a tree, then lets go of the arena its nodes live in (if any). A
// tree the arena holds whole goes with the arena: the runtime's delete
// would visit every node only to free pieces an arena frees all at once.
struct TreeDeleter {
  std::shared_ptr<detail::TreeArena> arena;
  void operator()(TSTree* tree) {
    if (!arena || !detail::arena_holds_whole_tree(*arena, tree)) ts_tree_delete(tree);
    arena.reset();
  }
};

}  // namespace

Tree::Tree(TSTree* tree) : Tree(tree, tree ? detail::arena_holding_tree(tree) : nullptr) {}

Tree::Tree(TSTree* tree, std::shared_ptr<detail::TreeArena> arena) {
  if (!tree) throw std::invalid_argument("Tree: null tree");
  tree_ = std::shared_ptr<TSTree>(tree, TreeDeleter{std::move(arena)});
}

Node Tree::root_node() const { return Node(ts_tree_root_node(tree_.get())); }

}  // namespace trevik::syntax
