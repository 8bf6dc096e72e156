// Facts about the machine the tests run on that some tests depend on.
#pragma once

namespace testsupport {

// True when process creation only looks like vfork: qemu-user emulates vfork (and the
// CLONE_VFORK of posix_spawn) as fork, so a spawn of a missing program "succeeds" (the child exits
// 127) and the child's own set-up, such as its process group, happens after the parent has gone
// on. Probed once with a spawn of a program that does not exist.
bool SpawnIsEmulatedFork();

// The reason given by the tests skipped when SpawnIsEmulatedFork() is true.
inline constexpr const char* kEmulatedForkReason =
    "qemu-user emulates vfork as fork: a spawn of a missing program succeeds and the child's "
    "process group is set late";

}  // namespace testsupport
