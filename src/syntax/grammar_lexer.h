// Included by each grammar's tables (see CMakeLists.txt) after the grammar's
// own tree_sitter/parser.h and before its parser.c, in C.
//
// A generated lexer tests a character against a class of characters
// (identifier characters with the whole of Unicode's letters, say) with
// set_contains, a binary search over the class's sorted, disjoint ranges:
// some ten steps for every character of every identifier. Source text is
// mostly ASCII, and the ranges of ASCII characters come first, few of
// them, so for an ASCII character a scan from the first range answers in a
// few steps. The answer is the same for every character: whether some
// range holds it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

static inline bool trevik_set_contains(const TSCharacterRange *ranges, uint32_t len, int32_t lookahead) {
  if (lookahead < 128) {
    for (uint32_t i = 0; i < len; ++i) {
      if (lookahead < ranges[i].start) return false;
      if (lookahead <= ranges[i].end) return true;
    }
    return false;
  }
  return set_contains((TSCharacterRange *)ranges, len, lookahead);
}

#define set_contains trevik_set_contains

// A lexer state with many transitions on single characters lists them as
// pairs of a character and a next state, scanned in order for the first
// that matches. Unrolled, the scan is a chain of compares against
// constants, without loading each pair from memory.
#ifdef ADVANCE_MAP
#undef ADVANCE_MAP
#define ADVANCE_MAP(...)                                                 \
  {                                                                      \
    static const uint16_t map[] = {__VA_ARGS__};                         \
    _Pragma("GCC unroll 128")                                            \
    for (uint32_t i = 0; i < sizeof(map) / sizeof(map[0]); i += 2) {     \
      if (map[i] == lookahead) {                                         \
        state = map[i + 1];                                              \
        goto next_state;                                                 \
      }                                                                  \
    }                                                                    \
  }
#endif
