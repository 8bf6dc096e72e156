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

}  // namespace zsw
