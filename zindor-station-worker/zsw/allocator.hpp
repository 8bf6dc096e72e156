// The worker's memory allocator, for a process that runs for months.
//
// The program is linked with jemalloc. On the C library's allocator the worker's anonymous
// memory kept growing by about 70-160 KiB an hour in two-hour soak runs, with its live heap
// flat and whatever the settings (arena limit, fixed thresholds, free memory handed back every
// minute): its long-lived blocks spread over ever more pages. Under jemalloc with
// kJemallocSettings the same runs grew by -30 to +60 KiB an hour, less in every pair of runs.
// The unit tests and the sanitizer builds run on the C library's allocator, so the settings
// below for it still apply there.
#pragma once

namespace zsw {

// jemalloc's settings, built into the program (malloc_conf): one arena (the worker mostly
// waits, so threads seldom contend), no per-thread caches (each would hold freed blocks of its
// own), and freed pages returned after 5 s of disuse, at once rather than through the lazy
// MADV_FREE stage.
inline constexpr const char* kJemallocSettings = "narenas:1,tcache:false,dirty_decay_ms:5000,muzzy_decay_ms:0";

// True when the program runs on jemalloc (linked in), false on the C library's allocator.
bool UsingJemalloc();

// The most allocator arenas the worker uses. glibc otherwise gives every thread that allocates
// while the others are busy an arena of its own (up to eight per core), and an arena is never
// returned: each one keeps its own free memory and reserves 64 MiB of address space, so the
// worker's footprint would grow with every new high of concurrently running threads (tunnel
// clients, uploads, replays, process waits). Two arenas are plenty for a program that mostly waits.
inline constexpr int kMaxAllocatorArenas = 2;

// Caps the allocator's arenas at kMaxAllocatorArenas. Called first thing in the worker, before
// any thread starts; has no effect on arenas that already exist.
void LimitAllocatorArenas();

// How often the supervision hands the allocator's free memory back to the system. A worker's
// heap sees a new high-water mark now and then (a burst of uploads, a replay, a tunnel client);
// glibc keeps the pages of what was freed inside an arena, so without this the resident
// footprint only ever steps up over months.
inline constexpr int kReturnFreeMemoryEveryMinutes = 10;

// Gives the calling thread an arena of its own (jemalloc; nothing on the C library's allocator),
// so that its allocations never wait for an arena lock another thread holds: the crash watcher
// allocates while a faulting thread may be stuck inside the allocator.
void UseOwnAllocatorArena();

// Returns the free pages of every arena to the system (jemalloc's purge, or malloc_trim). Cheap
// when there is little to return; does nothing under a sanitizer's allocator.
void ReturnFreeMemory();

}  // namespace zsw
