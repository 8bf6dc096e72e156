#include "zsw/allocator.hpp"

#include <malloc.h>

#include <cstddef>

// jemalloc's control call, present when the program is linked with it (weak: the unit tests and
// the sanitizer builds run on the C library's allocator, and then it is null).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

// jemalloc reads its settings from this variable when it starts (before main). One arena, no
// per-thread caches, and the pages of freed memory returned after about 5 s of disuse
// (MADV_DONTNEED at once, no lazy MADV_FREE stage that would still count as resident).
// MALLOC_CONF in the environment can still change a setting for a diagnosis.
extern "C" const char* malloc_conf;
const char* malloc_conf = zsw::kJemallocSettings;

namespace zsw {

// Under jemalloc or a sanitizer this changes nothing: neither uses the C library's arenas.
void LimitAllocatorArenas() { (void)::mallopt(M_ARENA_MAX, kMaxAllocatorArenas); }

bool UsingJemalloc() { return mallctl != nullptr; }

void UseOwnAllocatorArena() {
  if (!UsingJemalloc()) return;
  unsigned arena = 0;
  size_t len = sizeof arena;
  if (mallctl("arenas.create", &arena, &len, nullptr, 0) != 0) return;
  (void)mallctl("thread.arena", nullptr, nullptr, &arena, sizeof arena);
}

void ReturnFreeMemory() {
  if (UsingJemalloc()) {
    // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused dirty pages go back now.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  (void)::malloc_trim(0);
}

}  // namespace zsw
