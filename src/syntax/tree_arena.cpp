#include "syntax/tree_arena.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/thread_annotations.hpp"

namespace trevik::syntax::detail {

namespace {

// Address space reserved for all arenas: pages are only backed once
// touched, so this costs no memory. Far more than the trees alive at once.
constexpr std::size_t RANGE_BLOCKS = std::size_t{1} << 16;  // 16 GiB
constexpr std::size_t RANGE_BYTES = RANGE_BLOCKS * ARENA_BLOCK_BYTES;

// Each piece is led by its size, so that a reallocation knows what to copy.
constexpr std::size_t HEADER = 8;
constexpr std::size_t ALIGN = 16;

// The reserved range: the blocks never handed out, the blocks given back
// (resident ones for reuse, a bounded number; then runs whose pages were
// handed back to the system) and the arena holding each block.
class Range {
 public:
  Range() {
#if !defined(TREVIK_SANITIZE)
    void* base = ::mmap(nullptr, RANGE_BYTES, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* owners = ::mmap(nullptr, RANGE_BLOCKS * sizeof(std::atomic<TreeArena*>), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED || owners == MAP_FAILED) {
      if (base != MAP_FAILED) ::munmap(base, RANGE_BYTES);
      if (owners != MAP_FAILED) ::munmap(owners, RANGE_BLOCKS * sizeof(std::atomic<TreeArena*>));
      return;
    }
    owners_ = static_cast<std::atomic<TreeArena*>*>(owners);  // zero pages: every entry null
    begin_ = reinterpret_cast<std::uintptr_t>(base);
#endif
  }

  // Backs the pages of a run in one call: a parse writes its blocks from
  // the first byte on, and a fault for each of their pages was half of a
  // cold index run's page faults, each one a trap into the kernel (dear
  // under a hypervisor). A kernel without the call leaves the pages to be
  // backed as they are written.
  static void populate(char* address, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    ::madvise(address, bytes, MADV_POPULATE_WRITE);
#else
    (void)address;
    (void)bytes;
#endif
  }

  bool available() const { return begin_ != 0; }
  bool contains(const void* pointer) const {
    return reinterpret_cast<std::uintptr_t>(pointer) - begin_ < (begin_ != 0 ? RANGE_BYTES : 0);
  }
  char* block_address(std::uint32_t block) const {
    return reinterpret_cast<char*>(begin_ + std::size_t{block} * ARENA_BLOCK_BYTES);
  }
  TreeArena* owner_of(const void* pointer) const {
    if (!contains(pointer)) return nullptr;
    const std::size_t block = (reinterpret_cast<std::uintptr_t>(pointer) - begin_) / ARENA_BLOCK_BYTES;
    return owners_[block].load(std::memory_order_acquire);
  }

  // A run of `count` blocks for `owner`; false when the range is used up.
  // A run whose pages are not resident has them all backed at once (see
  // populate).
  bool take(std::uint32_t count, TreeArena* owner, std::uint32_t& first) {
    bool resident = false;
    {
      common::MutexLock lock(mutex_);
      if (count == 1 && !resident_.empty()) {
        first = resident_.back();
        resident_.pop_back();
        resident = true;
      } else if (!take_released(count, first)) {
        if (RANGE_BLOCKS - unused_from_ < count) return false;
        first = static_cast<std::uint32_t>(unused_from_);
        unused_from_ += count;
      }
    }
    if (!resident) populate(block_address(first), std::size_t{count} * ARENA_BLOCK_BYTES);
    for (std::uint32_t b = 0; b < count; ++b) owners_[first + b].store(owner, std::memory_order_release);
    return true;
  }

  // Gives a run back: a single block stays resident while fewer than
  // ARENA_RETAINED_BLOCKS do; anything else has its pages handed back.
  void give_back(std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t b = 0; b < count; ++b) owners_[first + b].store(nullptr, std::memory_order_relaxed);
    {
      common::MutexLock lock(mutex_);
      if (count == 1 && resident_.size() < ARENA_RETAINED_BLOCKS) {
        resident_.push_back(first);
        return;
      }
    }
    ::madvise(block_address(first), std::size_t{count} * ARENA_BLOCK_BYTES, MADV_DONTNEED);
    common::MutexLock lock(mutex_);
    released_.emplace_back(first, count);
  }

  // Hands every resident block's pages back.
  void release_resident() {
    std::vector<std::uint32_t> blocks;
    {
      common::MutexLock lock(mutex_);
      blocks.swap(resident_);
    }
    for (const std::uint32_t block : blocks) ::madvise(block_address(block), ARENA_BLOCK_BYTES, MADV_DONTNEED);
    common::MutexLock lock(mutex_);
    for (const std::uint32_t block : blocks) released_.emplace_back(block, 1);
  }

  std::size_t resident_blocks() {
    common::MutexLock lock(mutex_);
    return resident_.size();
  }

 private:
  // First fit among the released runs; the rest of a longer run stays.
  bool take_released(std::uint32_t count, std::uint32_t& first) REQUIRES(mutex_) {
    for (auto it = released_.begin(); it != released_.end(); ++it) {
      if (it->second < count) continue;
      first = it->first;
      it->first += count;
      it->second -= count;
      if (it->second == 0) released_.erase(it);
      return true;
    }
    return false;
  }

  std::uintptr_t begin_ = 0;
  std::atomic<TreeArena*>* owners_ = nullptr;
  common::Mutex mutex_;
  std::size_t unused_from_ GUARDED_BY(mutex_) = 0;
  std::vector<std::uint32_t> resident_ GUARDED_BY(mutex_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> released_ GUARDED_BY(mutex_);
};

// Never destroyed: trees may be freed while the program exits.
Range& range() {
  static Range* const instance = new Range();
  return *instance;
}

thread_local TreeArena* active_arena = nullptr;

std::size_t& piece_size(void* piece) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(piece) - HEADER); }

void* arena_malloc(std::size_t bytes) {
  if (TreeArena* arena = active_arena) {
    if (void* piece = arena->allocate(bytes)) return piece;
    arena->note_spill();
  }
  return std::malloc(bytes);
}

void* arena_calloc(std::size_t count, std::size_t size) {
  if (TreeArena* arena = active_arena) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    if (void* piece = arena->allocate(count * size)) return std::memset(piece, 0, count * size);
    arena->note_spill();
  }
  return std::calloc(count, size);
}

void* arena_realloc(void* pointer, std::size_t bytes) {
  if (pointer == nullptr) return arena_malloc(bytes);
  if (!range().contains(pointer)) return std::realloc(pointer, bytes);
  const std::size_t old = piece_size(pointer);
  if (bytes <= old) return pointer;
  void* moved = arena_malloc(bytes);
  if (moved != nullptr) std::memcpy(moved, pointer, old);
  return moved;
}

// A piece of an arena goes back with the whole arena.
void arena_free(void* pointer) {
  if (!range().contains(pointer)) std::free(pointer);
}

// Installed before main, while no parser exists yet.
[[maybe_unused]] const bool installed = [] {
  if (range().available()) ts_set_allocator(arena_malloc, arena_calloc, arena_realloc, arena_free);
  return true;
}();

}  // namespace

TreeArena::~TreeArena() {
  for (const auto& [first, count] : runs_) range().give_back(first, count);
}

void* TreeArena::allocate(std::size_t bytes) {
  auto place = [&](char* from) {
    const auto at = (reinterpret_cast<std::uintptr_t>(from) + HEADER + ALIGN - 1) & ~(ALIGN - 1);
    return reinterpret_cast<char*>(at);
  };
  char* piece = place(next_);
  if (next_ == nullptr || piece > end_ || static_cast<std::size_t>(end_ - piece) < bytes) {
    if (bytes > RANGE_BYTES / 2) return nullptr;
    const std::size_t need = bytes + HEADER + ALIGN;
    const auto count = static_cast<std::uint32_t>((need + ARENA_BLOCK_BYTES - 1) / ARENA_BLOCK_BYTES);
    std::uint32_t first = 0;
    if (!range().take(count, this, first)) return nullptr;
    runs_.emplace_back(first, count);
    blocks_ += count;
    next_ = range().block_address(first);
    end_ = next_ + std::size_t{count} * ARENA_BLOCK_BYTES;
    piece = place(next_);
  }
  next_ = piece + bytes;
  piece_size(piece) = bytes;
  return piece;
}

ArenaScope::ArenaScope(TreeArena& arena) { active_arena = &arena; }
ArenaScope::~ArenaScope() { active_arena = nullptr; }

bool tree_arenas_available() { return range().available(); }

std::shared_ptr<TreeArena> arena_holding(const void* pointer) {
  TreeArena* owner = range().owner_of(pointer);
  return owner ? owner->shared_from_this() : nullptr;
}

// A node's id points at the runtime's handle of its subtree, which for the
// root (never stored inline, unlike some leaves: an inline handle has its
// lowest bit set) is the address of the subtree's data.
std::shared_ptr<TreeArena> arena_holding_tree(const TSTree* tree) {
  std::uintptr_t handle = 0;
  std::memcpy(&handle, ts_tree_root_node(tree).id, sizeof handle);
  if ((handle & 1) != 0) return nullptr;
  return arena_holding(reinterpret_cast<const void*>(handle));
}

bool arena_holds_whole_tree(const TreeArena& arena, const TSTree* tree) {
  return !arena.spilled() && range().owner_of(tree) == &arena;
}

std::shared_ptr<TreeArena> make_tree_arena() { return std::make_shared<TreeArena>(); }

std::size_t retained_arena_blocks() { return range().resident_blocks(); }

void release_retained_arena_blocks() { range().release_resident(); }

}  // namespace trevik::syntax::detail
