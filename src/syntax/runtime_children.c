// The tree-sitter runtime, as its amalgamation lib.c builds it, and next to
// it one function that needs the runtime's node iteration, which is internal
// to lib.c.
#include "lib.c"

#include "runtime_children.h"

// Hidden nodes nested deeper than this under one node: the caller takes the
// children another way.
#define TREVIK_HIDDEN_DEPTH_MAX 64

uint32_t trevik_ts_node_children(TSNode node, TSNode* out, uint32_t capacity) {
  // The same order and the same nodes as ts_node__child with anonymous
  // children included: a relevant child is a child; an irrelevant (hidden,
  // unaliased) one stands for its own relevant children, in place.
  NodeChildIterator stack[TREVIK_HIDDEN_DEPTH_MAX];
  uint32_t depth = 0;
  uint32_t count = 0;
  stack[depth++] = ts_node_iterate_children(&node);
  while (depth > 0) {
    TSNode child;
    if (!ts_node_child_iterator_next(&stack[depth - 1], &child)) {
      --depth;
      continue;
    }
    if (ts_node__is_relevant(child, true)) {
      if (count == capacity) return UINT32_MAX;
      out[count++] = child;
    } else if (ts_node__relevant_child_count(child, true) > 0) {
      if (depth == TREVIK_HIDDEN_DEPTH_MAX) return UINT32_MAX;
      stack[depth++] = ts_node_iterate_children(&child);
    }
  }
  return count;
}
