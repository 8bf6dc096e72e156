/*
 * Detects emulation from posix_spawn's return value: with a real vfork the child's failed exec
 * comes back as an error.
 */
#include "support/emulation.hpp"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

bool SpawnIsEmulatedFork() {
  static const bool emulated = [] {
    char path[] = "/nonexistent-zindorstation-spawn-probe/program";
    char* argv[] = {path, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, nullptr, nullptr, argv, envp) != 0) return false;
    int status = 0;
    // Reaps the child that exists, retrying when a signal interrupts.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
  }();
  return emulated;
}

}  // namespace testsupport
