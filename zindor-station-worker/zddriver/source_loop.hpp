// The channel supervisor (one per device: which channels run) and the source loop (one per
// running channel: wait for the frame, capture, deliver, keep the error state, power steps).
#pragma once

#include "tutil/retry.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/source_sink_state.hpp"

namespace zddriver {

// Channels that may run: not "Disabled" and of content type "Image" (or no content type).
SourceSinkList activeSourceSinks(const SourceSinkList& all);

// State of the supervisor between passes.
struct SourceSinksSupervisor {
  SourceSinkList startedSinks;
  tutil::MonoTime lastStatusLogAt{};
};
// One pass of the supervisor: status line, start new channels, stop channels that went away.
void runSourceSinksPass(DeviceLifetimeState& driver, SourceSinksSupervisor& sup);

// The error retry delay after a failed capture (or a lost upload while the service is reachable),
// by the age of the run of failures: 60 s, 120 s once the run is older than 10 minutes, 300 s once
// it is older than 20.
inline constexpr tutil::RetryLadder kErrorRetryDelays = tutil::RetryLadder::Steps(
    {std::chrono::seconds(60), std::chrono::seconds(120), std::chrono::seconds(300)});
inline constexpr tutil::Duration kErrorRetryStepAge = std::chrono::minutes(10);

// How long a channel whose capture found the camera lease taken waits before it tries again: a
// tenth of its interval, from 1 s to 10 s, so that a channel of a short interval still takes its
// slot when it lost the lease to another channel's capture.
tutil::Duration busyRetryDelay(tutil::Duration captureInterval);

// Starts the source loop of the channel on a new task unless a loop still runs for the record (a
// still-running loop simply continues, since shouldRun is set again). Sets shouldRun.
void startSourceLoop(const SourceSinkPtr& channel);
// True while a source loop runs for the record.
bool sourceLoopActive(const SourceSinkLifetimeState* channel);

// The source loop body of one channel; returns when the channel's ShouldRun fails.
void runSource(const SourceSinkPtr& channel);

}  // namespace zddriver
