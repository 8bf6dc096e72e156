#include "tutil/crash_path.hpp"

#include <atomic>

namespace tutil {

namespace {
std::atomic<bool> gOnCrashPath{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

void EnterCrashPath() { gOnCrashPath.store(true); }

bool OnCrashPath() { return gOnCrashPath.load(); }

}  // namespace tutil
