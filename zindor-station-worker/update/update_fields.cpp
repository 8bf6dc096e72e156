#include "update/update.hpp"

#include <mutex>
#include <utility>

#include "tutil/clock.hpp"
#include "tutil/crash_path.hpp"

namespace update {

UpdateFields::UpdateFields(settings::WorkerSettings workerSettings)
    : settings(std::move(workerSettings)), lastCheckAt_(settings.workerStartedMono) {}

void UpdateFields::NoteCheckStarted() {
  std::unique_lock lk(checkTimesMu_, std::defer_lock);
  if (tutil::LockUnlessCrashing(lk)) lastCheckAt_ = tutil::MonoNow();
}

tutil::MonoTime UpdateFields::LastCheckAt() {
  std::lock_guard lk(checkTimesMu_);
  return lastCheckAt_;
}

void UpdateFields::SetStoredLastCheckAt(tutil::Time at) {
  std::unique_lock lk(checkTimesMu_, std::defer_lock);
  if (tutil::LockUnlessCrashing(lk)) storedLastCheckAt_ = at;
}

tutil::Time UpdateFields::StoredLastCheckAt() {
  std::lock_guard lk(checkTimesMu_);
  return storedLastCheckAt_;
}

}  // namespace update
