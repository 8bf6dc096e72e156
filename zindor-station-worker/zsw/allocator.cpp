#include "zsw/allocator.hpp"

#include <malloc.h>

namespace zsw {

void SetUpAllocator() {
  (void)::mallopt(M_ARENA_MAX, kMaxAllocatorArenas);
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

void ReturnFreeMemory() { (void)::malloc_trim(0); }

}  // namespace zsw
