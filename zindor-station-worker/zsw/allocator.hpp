// Settings of the C library's memory allocator for a process that runs for months.
#pragma once

namespace zsw {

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

// Returns the free pages of every arena to the system (malloc_trim). Cheap when there is little
// to return; does nothing under a sanitizer's allocator.
void ReturnFreeMemory();

}  // namespace zsw
