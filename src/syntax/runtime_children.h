// A node's children in one pass, from inside the tree-sitter runtime
// (runtime_children.c is compiled as the runtime itself).
#pragma once

#include <stdint.h>

#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes every child of `node` (named and anonymous, as ts_node_child
// numbers them) to `out`, which holds `capacity` nodes, and returns how many
// it wrote; UINT32_MAX, with `out` in an unspecified state, when they do not
// fit or when the children sit deeper under hidden nodes than the walk keeps
// track of. Time linear in the children and the hidden nodes above them,
// where ts_node_child takes time linear in the index for each child.
uint32_t trevik_ts_node_children(TSNode node, TSNode* out, uint32_t capacity);

#ifdef __cplusplus
}
#endif
