#include "zsw/allocator.hpp"

#include <malloc.h>

namespace zsw {

void SetUpAllocator() {
  (void)::mallopt(M_ARENA_MAX, kMaxAllocatorArenas);
}

void ReturnFreeMemory() { (void)::malloc_trim(0); }

}  // namespace zsw
