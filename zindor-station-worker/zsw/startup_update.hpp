// The forced update attempt of a late start, beside the station: a slow download (the bound of a
// 10 MB archive on a slow link is most of an hour) does not hold back pairing, pings and capture.
// The start waits a short while for the attempt, so that a quick update is installed before the
// driver starts; after that the driver starts and the attempt goes on on its own task, and a staged
// update ends the supervision loop as the periodic check's does (Supervisor::checkOnce).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "tutil/clock.hpp"

namespace zsw {

// How long the start waits for the attempt before the driver starts beside it.
inline constexpr std::chrono::seconds kStartupUpdateWait{30};

// An update attempt that runs on its own task; done fires when it has ended.
struct UpdateBeside {
  tutil::StopSignalPtr done = tutil::NewStopSignal();
  bool Running() const { return !done->Fired(); }
};

// Starts attempt (the forced check and install) on its own task and waits up to wait for it,
// saying first what waits and for how long at most. When it is still under way then, logs once
// that the station starts meanwhile.
std::shared_ptr<UpdateBeside> StartUpdateBeside(std::function<void()> attempt,
                                                tutil::Duration wait = kStartupUpdateWait);

}  // namespace zsw
