#include "zsw/allocator.hpp"

#include <malloc.h>

namespace zsw {

// Under a sanitizer the allocator is the sanitizer's own and the call does nothing.
void LimitAllocatorArenas() { (void)::mallopt(M_ARENA_MAX, kMaxAllocatorArenas); }

void ReturnFreeMemory() { (void)::malloc_trim(0); }

}  // namespace zsw
