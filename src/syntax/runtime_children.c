// The tree-sitter runtime, as its amalgamation lib.c builds it, and next to
// it the functions that need the runtime's internals (its node iteration,
// its language layout and parse-table lookup).
#include "lib.c"

#include <stddef.h>

#include "runtime_children.h"

// Hidden nodes nested deeper than this under one node: the caller takes the
// children another way.
#define TREVIK_HIDDEN_DEPTH_MAX 64

uint32_t trevik_ts_node_children(TSNode node, TSNode* out, uint32_t capacity, bool branches_only) {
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
      if (branches_only && ts_node_child_count(child) == 0) continue;
      if (count == capacity) return UINT32_MAX;
      out[count++] = child;
    } else if (ts_node__relevant_child_count(child, true) > 0) {
      if (depth == TREVIK_HIDDEN_DEPTH_MAX) return UINT32_MAX;
      stack[depth++] = ts_node_iterate_children(&child);
    }
  }
  return count;
}

// Doubles a walk's full stack of levels (`capacity` of them, each `size`
// bytes), moving it to the heap when it is still `kept`, the caller's own;
// false, with the stack as it was, when memory runs out.
static bool trevik_grow_levels(void** stack, const void* kept, uint32_t* capacity, size_t size) {
  void* larger = malloc(2 * (size_t)*capacity * size);
  if (larger == NULL) return false;
  memcpy(larger, *stack, (size_t)*capacity * size);
  if (*stack != kept) free(*stack);
  *stack = larger;
  *capacity *= 2;
  return true;
}

bool trevik_ts_node_descendants_of(TSNode node, const uint8_t* wanted, uint32_t symbol_count,
                                   void (*found)(TSNode node, void* context), void* context) {
  // One level per node whose children are being gone through, hidden ones
  // included: each child is seen once, in the order the levels' children
  // come, and a child's own children are gone through before its next
  // sibling. A level reads its children straight from the subtree, as the
  // runtime's child iterator does, without making a node of every child:
  // only a child that is found is made one.
  typedef struct {
    const Subtree* children;
    uint32_t count;
    uint32_t index;
    uint32_t structural_index;
    const TSSymbol* alias_sequence;
    Length position;  // where the next child's padding starts
  } Level;
  Level kept[TREVIK_HIDDEN_DEPTH_MAX];
  Level* stack = kept;
  uint32_t capacity = TREVIK_HIDDEN_DEPTH_MAX;
  uint32_t depth = 0;
  bool done = true;
  const TSTree* tree = node.tree;
  const TSLanguage* language = tree->language;
  const Subtree root = ts_node__subtree(node);
  if (ts_subtree_child_count(root) == 0) return true;
  stack[depth++] = (Level){ts_subtree_children(root), root.ptr->child_count, 0, 0,
                           ts_language_alias_sequence(language, root.ptr->production_id),
                           {ts_node_start_byte(node), ts_node_start_point(node)}};
  while (depth > 0) {
    Level* level = &stack[depth - 1];
    if (level->index == level->count) {
      --depth;
      continue;
    }
    const Subtree* child = &level->children[level->index];
    const Subtree subtree = *child;
    TSSymbol alias = 0;
    if (!ts_subtree_extra(subtree)) {
      if (level->alias_sequence) alias = level->alias_sequence[level->structural_index];
      level->structural_index++;
    }
    if (level->index > 0) level->position = length_add(level->position, ts_subtree_padding(subtree));
    const Length start = level->position;
    level->position = length_add(start, ts_subtree_size(subtree));
    level->index++;
    // A visible or aliased child is a node of its own (ts_node__is_relevant).
    if (alias || ts_subtree_visible(subtree)) {
      const TSSymbol symbol = ts_language_public_symbol(language, alias ? alias : ts_subtree_symbol(subtree));
      if (symbol < symbol_count && wanted[symbol]) found(ts_node_new(tree, child, start, alias), context);
    }
    // Children that hold no node are not gone through.
    if (subtree.data.is_inline || subtree.ptr->child_count == 0 || subtree.ptr->visible_child_count == 0) continue;
    if (depth == capacity && !trevik_grow_levels((void**)&stack, kept, &capacity, sizeof(Level))) {
      done = false;
      break;
    }
    stack[depth++] = (Level){ts_subtree_children(subtree), subtree.ptr->child_count, 0, 0,
                             ts_language_alias_sequence(language, subtree.ptr->production_id), start};
  }
  if (stack != kept) free(stack);
  return done;
}

uint32_t trevik_ts_walk_scoped(TSNode node, uint32_t scope, const uint8_t* wanted, uint32_t symbol_count,
                              TrevikScopedVisit visit, void* context) {
  // One level per node whose children are being gone through, hidden ones
  // included, each with the scope its children take. A level that began at
  // a relevant node holds that node's list of children (as
  // trevik_ts_node_children gives them); the hidden levels below it hold
  // parts of that same list.
  typedef struct {
    NodeChildIterator iterator;
    uint32_t scope;
    bool list;
  } Level;
  Level kept[TREVIK_HIDDEN_DEPTH_MAX];
  Level* stack = kept;
  uint32_t capacity = TREVIK_HIDDEN_DEPTH_MAX;
  uint32_t depth = 0;
  uint32_t outcome = 0;
  stack[depth++] = (Level){ts_node_iterate_children(&node), scope, true};
  while (depth > 0) {
    TSNode child;
    if (!ts_node_child_iterator_next(&stack[depth - 1].iterator, &child)) {
      --depth;
      continue;
    }
    const uint32_t current = stack[depth - 1].scope;
    uint32_t below = current;
    const bool relevant = ts_node__is_relevant(child, true);
    if (relevant) {
      if (ts_node_child_count(child) == 0) continue;
      const TSSymbol symbol = ts_node_symbol(child);
      if (symbol >= symbol_count || wanted[symbol]) {
        uint32_t siblings = current;
        below = visit(child, current, &siblings, context);
        if (below == TREVIK_WALK_STOP) {
          outcome = TREVIK_WALK_STOP;
          break;
        }
        if (siblings != current) {
          // The later siblings in the list, wherever hidden nodes put them.
          uint32_t level = depth - 1;
          while (!stack[level].list) --level;
          for (; level < depth; ++level) stack[level].scope = siblings;
        }
        if (below == TREVIK_WALK_SKIP) continue;
      }
    } else if (ts_node__relevant_child_count(child, true) == 0) {
      continue;
    }
    if (depth == capacity && !trevik_grow_levels((void**)&stack, kept, &capacity, sizeof(Level))) {
      outcome = TREVIK_WALK_STOP;
      break;
    }
    stack[depth++] = (Level){ts_node_iterate_children(&child), below, relevant};
  }
  if (stack != kept) free(stack);
  return outcome;
}

// The fields of the language struct a grammar of the given ABI version holds:
// version 14 ends with the primary state ids, the fields after them came with
// version 15.
static size_t trevik_language_bytes(const TSLanguage* language) {
  return language->abi_version >= 15 ? sizeof(TSLanguage) : offsetof(TSLanguage, name);
}

const TSLanguage* trevik_ts_language_with_direct_table(const TSLanguage* language, size_t max_table_bytes) {
  const uint32_t states = language->state_count;
  const uint32_t symbols = language->symbol_count;
  const uint32_t large = language->large_state_count;
  if (large >= states || symbols == 0) return language;
  const size_t entries = (size_t)states * symbols;
  if (entries > max_table_bytes / sizeof(uint16_t)) return language;
  uint16_t* table = malloc(entries * sizeof(uint16_t));
  uint32_t* filled_in = malloc(symbols * sizeof(uint32_t));
  TSLanguage* copy = calloc(1, sizeof(TSLanguage));
  if (table == NULL || filled_in == NULL || copy == NULL) {
    free(table);
    free(filled_in);
    free(copy);
    return language;
  }
  memcpy(copy, language, trevik_language_bytes(language));
  if (large > 0) memcpy(table, language->parse_table, (size_t)large * symbols * sizeof(uint16_t));
  // A small state's row lists its symbols in groups that share a value; a
  // lookup takes the first group that lists the symbol, and 0 for a symbol
  // no group lists.
  for (uint32_t s = 0; s < symbols; ++s) filled_in[s] = UINT32_MAX;
  for (uint32_t state = large; state < states; ++state) {
    uint16_t* row = table + (size_t)state * symbols;
    memset(row, 0, symbols * sizeof(uint16_t));
    const uint16_t* data = &language->small_parse_table[language->small_parse_table_map[state - large]];
    const uint16_t group_count = *(data++);
    for (unsigned i = 0; i < group_count; ++i) {
      const uint16_t value = *(data++);
      const uint16_t symbol_count = *(data++);
      for (unsigned j = 0; j < symbol_count; ++j) {
        const uint16_t symbol = *(data++);
        if (symbol >= symbols || filled_in[symbol] == state) continue;
        filled_in[symbol] = state;
        row[symbol] = value;
      }
    }
  }
  free(filled_in);
  copy->parse_table = table;
  copy->large_state_count = states;
  return copy;
}

uint16_t trevik_ts_language_table_value(const TSLanguage* language, TSStateId state, TSSymbol symbol) {
  return ts_language_lookup(language, state, symbol);
}

// The lexer's step to the next character where the character at hand and
// the next one are ASCII and the next one lies in the chunk and the
// included range at hand: what ts_lexer__advance does then, without its
// bounds walk and its decoder. Anything else takes ts_lexer__advance.
static void trevik_lexer_advance(TSLexer* data, bool skip) {
  Lexer* self = (Lexer*)data;
  const int32_t current = self->data.lookahead;
  if (self->chunk != NULL && self->logger.log == NULL && self->input.encoding == TSInputEncodingUTF8 &&
      self->lookahead_size == 1 && current > 0 && current < 0x80 && current != '\n') {
    const uint32_t next = self->current_position.bytes + 1;
    const TSRange* range = &self->included_ranges[self->current_included_range_index];
    if (next > self->current_position.bytes && next < range->end_byte && range->start_byte != range->end_byte &&
        next >= self->chunk_start && next - self->chunk_start < self->chunk_size) {
      const uint8_t byte = (uint8_t)self->chunk[next - self->chunk_start];
      if (byte < 0x80) {
        ts_lexer__increment_column_data(self);
        self->current_position.extent.column++;
        self->current_position.bytes = next;
        if (skip) self->token_start_position = self->current_position;
        self->data.lookahead = byte;
        return;
      }
    }
  }
  ts_lexer__advance(data, skip);
}

// A token ends here: with the first included range at hand (a parse of the
// whole text has only that one) the end is the position, as
// ts_lexer__mark_end finds it.
static void trevik_lexer_mark_end(TSLexer* data) {
  Lexer* self = (Lexer*)data;
  if (self->current_included_range_index == 0) {
    self->token_end_position = self->current_position;
    return;
  }
  ts_lexer__mark_end(data);
}

TSParser* trevik_ts_parser_new(void) {
  TSParser* parser = ts_parser_new();
  if (parser != NULL) {
    parser->lexer.data.advance = trevik_lexer_advance;
    parser->lexer.data.mark_end = trevik_lexer_mark_end;
  }
  return parser;
}
