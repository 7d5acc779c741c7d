// What needs the tree-sitter runtime's internals, from inside the runtime
// (runtime_children.c is compiled as the runtime itself): a node's children
// in one pass, a grammar with its whole parse table laid out directly, and a
// parser whose lexer steps faster.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes every child of `node` (named and anonymous, as ts_node_child
// numbers them), or with `branches_only` those of them that have children
// of their own, to `out`, which holds `capacity` nodes, and returns how many
// it wrote; UINT32_MAX, with `out` in an unspecified state, when they do not
// fit or when the children sit deeper under hidden nodes than the walk keeps
// track of. Time linear in the children and the hidden nodes above them,
// where ts_node_child takes time linear in the index for each child.
uint32_t trevik_ts_node_children(TSNode node, TSNode* out, uint32_t capacity, bool branches_only);

// Calls found(descendant, context) for every descendant of `node` (the node
// itself excluded, anonymous ones included) whose symbol (ts_node_symbol) is
// below `symbol_count` and marked non-zero in `wanted`, in pre-order, each
// level's children as ts_node_child numbers them: the nodes, in the order,
// that visiting every child and then its children would find, without
// gathering any level. The walk keeps its levels on the heap, so depth costs
// no stack. False, after some calls, when memory runs out.
bool trevik_ts_node_descendants_of(TSNode node, const uint8_t* wanted, uint32_t symbol_count,
                                   void (*found)(TSNode node, void* context), void* context);

// What a TrevikScopedVisit returns instead of a scope: the node's children
// are not gone through, or the walk ends at once.
#define TREVIK_WALK_SKIP UINT32_MAX
#define TREVIK_WALK_STOP (UINT32_MAX - 1)

// Called on a node the scoped walk reaches, with the scope in effect there;
// returns the scope of the node's children (or TREVIK_WALK_SKIP,
// TREVIK_WALK_STOP) and may set *siblings to another scope for the node's
// later siblings.
typedef uint32_t (*TrevikScopedVisit)(TSNode node, uint32_t scope, uint32_t* siblings, void* context);

// Goes through the descendants of `node` in pre-order, each level's
// children as trevik_ts_node_children gives them (hidden nodes stand for
// their own children, in place), the children of `node` in scope `scope`:
// calls visit on each one that has children and whose symbol
// (ts_node_symbol) is `symbol_count` or more or marked non-zero in
// `wanted`; any other node with children is gone through in the scope it
// is in. This is the declaration walk's order and scoping, without
// gathering any list of children. Returns 0, or TREVIK_WALK_STOP when visit
// asked for it or memory ran out (after some calls).
uint32_t trevik_ts_walk_scoped(TSNode node, uint32_t scope, const uint8_t* wanted, uint32_t symbol_count,
                              TrevikScopedVisit visit, void* context);

// A grammar's parse table maps a state and a symbol to an action list or a
// successor state. The generated table holds most states as lists of
// symbols, which each lookup scans; the parse looks up a state and symbol
// many times per token. This returns a copy of `language` whose table holds
// every state as a row indexed by symbol, giving the same value for every
// state and symbol, or `language` itself when its table is direct already,
// when the direct table would take more than `max_table_bytes`, or when
// memory runs out. The copy is never freed: the caller keeps one per
// grammar for the life of the program. Safe on any thread (it only reads
// `language`).
const TSLanguage* trevik_ts_language_with_direct_table(const TSLanguage* language, size_t max_table_bytes);

// The parse table's value for `state` and `symbol`, as the runtime looks it
// up (0: no action and no successor).
uint16_t trevik_ts_language_table_value(const TSLanguage* language, TSStateId state, TSSymbol symbol);

// A parser as ts_parser_new makes it, whose lexer takes its common steps
// (to the next ASCII character, marking a token's end in the first
// included range) without the runtime's general checks; every lexer step
// has the same outcome as the runtime's own. Null when memory runs out.
TSParser* trevik_ts_parser_new(void);

#ifdef __cplusplus
}
#endif
