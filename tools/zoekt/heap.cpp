/*
 * Sets two glibc malloc thresholds for the whole process, which also stops their dynamic
 * adjustment.
 */
#include "zoekt/heap.hpp"

#include <malloc.h>

namespace trevik::zoekt {

void keep_freed_heap() {
  constexpr int MMAP_BYTES = 32 << 20;
  constexpr int TRIM_BYTES = 128 << 20;
  ::mallopt(M_MMAP_THRESHOLD, MMAP_BYTES);
  ::mallopt(M_TRIM_THRESHOLD, TRIM_BYTES);
}

}  // namespace trevik::zoekt
