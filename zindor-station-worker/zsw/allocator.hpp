// Settings of the C library's memory allocator for a process that runs for months.
#pragma once

namespace zsw {

// The most allocator arenas the worker uses. glibc otherwise gives every thread that allocates
// while the others are busy an arena of its own (up to eight per core), and an arena is never
// returned: each one keeps its own free memory and reserves 64 MiB of address space, so the
// worker's footprint would grow with every new high of concurrently running threads (tunnel
// clients, uploads, replays, process waits). Two arenas are plenty for a program that mostly waits.
inline constexpr int kMaxAllocatorArenas = 2;

// Blocks of this size or more that the heap cannot serve from its free space get mappings of
// their own, which go back to the system as soon as they are freed, instead of growing the heap.
// glibc's default starts at 128 KiB and then rises to the size of every mapped block that is
// freed (up to 32 MiB), so after the first multi-megabyte frame every later frame of that size
// would be carved from the heap and its pages kept there; a fixed value stops that rise. 32 KiB
// also sends TLS and transfer buffers (16-64 KiB, living as long as their connection) to mappings
// when the heap is full, so they do not pin new heap pages between short-lived small blocks.
inline constexpr int kMmapThresholdBytes = 32 * 1024;

// Free memory at the top of the heap beyond this is returned at once (fixed as well: glibc's own
// value follows the rising mmap threshold to twice its size).
inline constexpr int kTrimThresholdBytes = 2 * kMmapThresholdBytes;

// Caps the allocator's arenas at kMaxAllocatorArenas and fixes the mmap and trim thresholds.
// Called first thing in the worker, before any thread starts; has no effect on arenas that
// already exist. Under a sanitizer the allocator is the sanitizer's own and this does nothing.
void SetUpAllocator();

// How often the supervision hands the allocator's free memory back to the system. A worker's
// heap sees a new high-water mark now and then (a burst of uploads, a replay, a tunnel client);
// glibc keeps the pages of what was freed inside an arena, so without this the resident
// footprint only ever steps up over months.
inline constexpr int kReturnFreeMemoryEveryMinutes = 10;

// Returns the free pages of every arena to the system (malloc_trim). Cheap when there is little
// to return; does nothing under a sanitizer's allocator.
void ReturnFreeMemory();

}  // namespace zsw
