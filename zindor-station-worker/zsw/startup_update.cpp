#include "zsw/startup_update.hpp"

#include "tutil/log.hpp"
#include "tutil/task.hpp"

namespace zsw {

std::shared_ptr<UpdateBeside> StartUpdateBeside(std::function<void()> attempt, tutil::Duration wait) {
  auto beside = std::make_shared<UpdateBeside>();
  tutil::StartTask("update", [beside, attempt = std::move(attempt)] {
    // done fires on every way out; a fault goes on to the task's crash handler.
    struct Done {
      UpdateBeside& b;
      ~Done() { b.done->Fire(); }
    } fire{*beside};
    attempt();
  }).detach();
  tutil::Logf("Update first: capture, pings and pairing wait for it, at most %s", wait);
  (void)tutil::GetClock().WaitForTask(wait, beside->done.get());
  if (beside->Running()) tutil::Log("Update still under way, the station starts meanwhile; it installs when done.");
  return beside;
}

}  // namespace zsw
