// Memory of parse trees in arenas: everything the tree-sitter runtime
// allocates while one parse runs (the tree, the parse's scratch and the
// short-lived parser that made it) comes from one arena, a chain of blocks
// taken by bumping a pointer, and goes back at once when the last tree that
// holds it is deleted. Frees of single pieces cost nothing, a parse needs no
// locks and no page faults once blocks are reused, and a file's tree never
// pins the heap of the thread that parsed it after the tree is gone.
//
// The runtime's allocation functions are replaced when the program starts
// (before any parser exists): outside an active arena they are the C
// library's, and a pointer that no arena holds is always freed or
// reallocated there, so parsers built outside a parse keep their memory on
// the C heap. Blocks come from one address range reserved up front; when it
// cannot be reserved, or is used up, allocations fall back to the C library.
//
// Threads: an arena is active on the thread that parses only (ArenaScope);
// its blocks may be given back on any thread (the block lists take a
// mutex). Seen only by src/syntax and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

namespace trevik::syntax::detail {

// Size of one block of the reserved range, and how many blocks whose pages
// stay resident for reuse once no arena holds them (past that, their pages
// are handed back to the system).
inline constexpr std::size_t ARENA_BLOCK_BYTES = 256 * 1024;
inline constexpr std::size_t ARENA_RETAINED_BLOCKS = 64;

class TreeArena : public std::enable_shared_from_this<TreeArena> {
 public:
  TreeArena() = default;
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;
  // Gives every block back.
  ~TreeArena();

  // `bytes` from the arena, 16-byte aligned; null when the reserved range
  // cannot supply them.
  void* allocate(std::size_t bytes);
  // Bytes the arena's blocks span.
  std::size_t reserved_bytes() const { return blocks_ * ARENA_BLOCK_BYTES; }
  // Whether an allocation made while the arena was active went to the C
  // library instead (the reserved range could not supply it).
  bool spilled() const { return spilled_; }
  void note_spill() { spilled_ = true; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;  // first block, block count
  std::size_t blocks_ = 0;
  char* next_ = nullptr;
  char* end_ = nullptr;
  bool spilled_ = false;
};

// Makes `arena` the calling thread's active arena for the runtime's
// allocations while it lives; scopes do not nest.
class ArenaScope {
 public:
  explicit ArenaScope(TreeArena& arena);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;
};

// Whether arenas can be had (the range was reserved). False in builds under
// AddressSanitizer, whose checks of the runtime's memory an arena would hide.
bool tree_arenas_available();

// The arena whose blocks hold `pointer`, kept alive by the result; null
// when no arena holds it. The arena must be alive when this is called (the
// caller holds a tree that lives in it).
std::shared_ptr<TreeArena> arena_holding(const void* pointer);

// The arena holding the nodes of `tree`, or null.
std::shared_ptr<TreeArena> arena_holding_tree(const TSTree* tree);

// Whether everything `tree` holds lies in `arena`: the tree was parsed
// there (not a copy made outside it) and no allocation of the parse went
// to the C library. Such a tree needs no freeing of its own: deleting the
// arena frees it whole.
bool arena_holds_whole_tree(const TreeArena& arena, const TSTree* tree);

// A new arena, which arena_holding finds by any pointer into its blocks.
std::shared_ptr<TreeArena> make_tree_arena();

// Blocks no arena holds, kept resident for reuse (at most
// ARENA_RETAINED_BLOCKS).
std::size_t retained_arena_blocks();

// Hands the pages of the blocks kept for reuse back to the system; they are
// taken again as any block given back. Any thread.
void release_retained_arena_blocks();

}  // namespace trevik::syntax::detail
