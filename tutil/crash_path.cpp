#include "tutil/crash_path.hpp"

#include <atomic>

namespace tutil {

namespace {
std::atomic<bool> gOnCrashPath{false};  // lock-free on every target (ARMv6: kernel helpers)
}  // namespace

void EnterCrashPath() { gOnCrashPath.store(true); }

bool OnCrashPath() { return gOnCrashPath.load(); }

}  // namespace tutil
