// Thin value wrappers over tree-sitter nodes and trees.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace trevik::syntax {

namespace detail {
class TreeArena;
}  // namespace detail

// A syntax node, or the absent node (default-constructed). Valid while the
// tree it belongs to is alive.
class Node {
 public:
  Node() = default;
  explicit Node(TSNode node);

  bool is_null() const { return null_; }
  explicit operator bool() const { return !null_; }
  TSNode raw() const { return node_; }

  // Type name, e.g. "class_definition"; "ERROR" for an error node.
  std::string_view type() const;
  bool is_named() const;
  // Zero-width node the parser inserted to recover from an error.
  bool is_missing() const;
  // True when an error or missing node occurs anywhere beneath (or is) this node.
  bool has_error() const;

  std::uint32_t start_byte() const;
  std::uint32_t end_byte() const;
  TSPoint start_point() const;
  TSPoint end_point() const;

  // Every child in source order, named and anonymous.
  std::vector<Node> children() const;
  // The same, written into `out` (cleared first) to reuse its storage.
  void children_into(std::vector<Node>& out) const;
  // The children that have children of their own, in order, written into
  // `out` (cleared first): what a walk that looks only below tokens visits.
  void branch_children_into(std::vector<Node>& out) const;
  std::uint32_t child_count() const;
  Node child(std::uint32_t index) const;
  // First child carrying the field, or the absent node.
  Node child_by_field_name(std::string_view field_name) const;
  // Field name of the child at `index` among all children; empty when the
  // child has none.
  std::string_view field_name_for_child(std::uint32_t index) const;
  // Every child whose field name is `field_name`, in order.
  std::vector<Node> children_by_field_name(std::string_view field_name) const;
  Node parent() const;
  // The child of the same parent just before this one (named or not), or absent.
  Node previous_sibling() const;
  // The child of the same parent just after this one (named or not), or absent.
  Node next_sibling() const;

  friend bool operator==(const Node& a, const Node& b);

 private:
  void collect_children(std::vector<Node>& out, bool branches_only) const;

  TSNode node_{};
  bool null_ = true;
};

// Owning handle of a parse tree. Copies share the tree; the tree is deleted
// with the last copy. A tree stays with the worker that parsed it. A tree
// whose nodes live in a parse's arena (ParserPool::parse) keeps that arena
// alive, and so does a handle made from a copy of such a tree
// (ts_tree_copy), which shares its nodes.
class Tree {
 public:
  explicit Tree(TSTree* tree);
  // A tree parsed into `arena`, which it keeps alive.
  Tree(TSTree* tree, std::shared_ptr<detail::TreeArena> arena);
  Node root_node() const;
  TSTree* get() const { return tree_.get(); }
  bool operator==(const Tree& other) const { return tree_ == other.tree_; }

 private:
  std::shared_ptr<TSTree> tree_;
};

}  // namespace trevik::syntax
