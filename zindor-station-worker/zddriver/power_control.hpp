// Camera power switching around captures (power-up and power-down callbacks), the error power
// cycle of a camera whose captures keep failing, and the derived power intervals.
#pragma once

#include "tutil/time.hpp"
#include "zddriver/source_sink_state.hpp"

namespace zddriver {

// State of one source loop that the power steps read and change.
struct PowerLoopState {
  bool poweredUp = false;        // this loop switched the camera on and not off since
  bool errorPowerCycled = false;  // the error power cycle switched it off; power up before capturing
  tutil::MonoTime lastPowerCycleAt{};
  // Per turn.
  tutil::Duration sleep{0};
  bool endChecks = false;
  tutil::Duration leadTime{0};
};

bool CameraPowerUp_IsEnbled(const SourceSinkLifetimeState& channel);
bool CameraPowerDown_IsEnbled(const SourceSinkLifetimeState& channel);
bool PerformCameraPowerControlOnCapture(const SourceSinkLifetimeState& channel);

// Whole seconds; 0 when the matching predicate does not hold.
tutil::Duration CameraPowerUp_WarmupInterval(const SourceSinkLifetimeState& channel);            // 1..180 s
tutil::Duration CameraPowerDown_TrigerInterval(const SourceSinkLifetimeState& channel);          // 10..86400 s
tutil::Duration CameraPowerDown_PowerCycleOnFailureInterval(const SourceSinkLifetimeState& channel);  // 600..86400 s

// The steps the source loop runs at its fixed points.
void powerUpBeforeCapture(SourceSinkLifetimeState& channel, PowerLoopState& s);
void powerDownNotNeeded(SourceSinkLifetimeState& channel, PowerLoopState& s);
void powerDownWhileWaiting(SourceSinkLifetimeState& channel, PowerLoopState& s);
void errorPowerCycle(SourceSinkLifetimeState& channel, PowerLoopState& s);
void powerDownAtShutdown(SourceSinkLifetimeState& channel, PowerLoopState& s);

}  // namespace zddriver
