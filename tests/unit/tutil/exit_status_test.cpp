#include "tutil/exit_status.hpp"

#include <gtest/gtest.h>

namespace tutil {
namespace {

// The statuses cross between programs of different versions (an old runner reads a new worker's
// status) and reach the start-up environment: their numbers never change.
TEST(ExitStatus, NumbersBothProgramsAgreeOn) {
  const std::pair<ExitStatus, int> cases[] = {
      {ExitStatus::Ok, 0},
      {ExitStatus::StopSleepOver, 1},
      {ExitStatus::ThreadCrash, 2},
      {ExitStatus::AppRestartRequested, 10},
      {ExitStatus::HeartbeatWatchdog, 11},
      {ExitStatus::UpdateStaged, 14},
      {ExitStatus::DeviceInitError, 15},
      {ExitStatus::StopTimeout, 20},
      {ExitStatus::CommandLineError, 255},
      {ExitStatus::IdentityMissing, 1001},
      {ExitStatus::WorkerNotRun, -1},
  };
  for (auto [status, number] : cases) EXPECT_EQ(Code(status), number);
  EXPECT_EQ(CommandLineExit(CommandLineOutcome::Kind::Help), ExitStatus::Ok);
  EXPECT_EQ(CommandLineExit(CommandLineOutcome::Kind::Error), ExitStatus::CommandLineError);
  EXPECT_EQ(CommandLineExit(CommandLineOutcome::Kind::Run), std::nullopt);
}

}  // namespace
}  // namespace tutil
