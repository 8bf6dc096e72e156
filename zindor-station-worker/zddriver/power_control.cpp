#include "zddriver/power_control.hpp"

#include <algorithm>
#include <chrono>

#include "capture/callbacks.hpp"
#include "tutil/duration.hpp"
#include "tutil/interval.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

using namespace std::chrono_literals;

namespace {

// The returned pointer reaches into the config, so it is valid only while the caller holds cam.
const zindorapisv2::DeviceCameraPowerControlConfig* powerConfig(const CameraConfigPtr& cam) {
  if (!cam || !cam->PowerControlConfig) return nullptr;
  return &*cam->PowerControlConfig;
}

bool hasCommand(const std::optional<zindorapisv2::ExternalCallbackConfig>& cb) {
  return cb && cb->CommandPath;
}

// The setting parsed, clamped in floating-point seconds and truncated to whole seconds.
tutil::Duration clampedSeconds(const OptText& setting, double lo, double hi) {
  // A missing setting counts as 0 and ends at the lower bound: with 1..180, no setting gives 1 s,
  // 2.9 s gives 2 s and 5 min gives 180 s.
  const tutil::Duration parsed = setting ? tutil::ParseDuration(*setting) : tutil::Duration(0);
  const double v = std::clamp(tutil::Seconds(parsed), lo, hi);
  return std::chrono::seconds(static_cast<int64_t>(v));
}

void runCallback(const CameraConfigPtr& cam, bool up, const char* reason) {
  zindorapisv2::ExternalCallbackConfig none;
  const auto* pc = powerConfig(cam);
  // An absent callback is passed on as an empty config. The result of the call is dropped, so
  // poweredUp records that a switch was requested, not that the command succeeded.
  const zindorapisv2::ExternalCallbackConfig* cb = &none;
  if (pc && up && pc->PowerUpCallback) cb = &*pc->PowerUpCallback;
  if (pc && !up && pc->PowerDownCallback) cb = &*pc->PowerDownCallback;
  (void)capture::performCallback(up ? "PowerUp" : "PowerDown", reason, *cb);
}

}  // namespace

bool CameraPowerUp_IsEnbled(const SourceSinkLifetimeState& channel) {
  const auto cam = channel.camera.load();
  const auto* pc = powerConfig(cam);
  return pc && pc->ControlPower.value_or(false) && hasCommand(pc->PowerUpCallback);
}

bool CameraPowerDown_IsEnbled(const SourceSinkLifetimeState& channel) {
  const auto cam = channel.camera.load();
  const auto* pc = powerConfig(cam);
  return pc && pc->ControlPower.value_or(false) && hasCommand(pc->PowerDownCallback);
}

// Both commands are required: switching off after a capture with no way to switch on again would
// leave the next capture without a camera.
bool PerformCameraPowerControlOnCapture(const SourceSinkLifetimeState& channel) {
  const auto cam = channel.camera.load();
  const auto* pc = powerConfig(cam);
  return pc && CameraPowerUp_IsEnbled(channel) && CameraPowerDown_IsEnbled(channel) &&
         pc->PowerControlMode.value_or("") == "PowerOffAfterCapture";
}

tutil::Duration CameraPowerUp_WarmupInterval(const SourceSinkLifetimeState& channel) {
  if (!CameraPowerUp_IsEnbled(channel)) return 0s;
  return clampedSeconds(channel.camera.load()->PowerControlConfig->PowerUpWarmupInterval, 1, 180);
}

tutil::Duration CameraPowerDown_TrigerInterval(const SourceSinkLifetimeState& channel) {
  if (!CameraPowerDown_IsEnbled(channel)) return 0s;
  return clampedSeconds(channel.camera.load()->PowerControlConfig->PowerDownTriggerInterval, 10, 86400);
}

tutil::Duration CameraPowerDown_PowerCycleOnFailureInterval(const SourceSinkLifetimeState& channel) {
  if (!CameraPowerDown_IsEnbled(channel)) return 0s;
  return clampedSeconds(channel.camera.load()->PowerControlConfig->PowerCycleOnFailureInterval, 600, 86400);
}

void powerUpBeforeCapture(SourceSinkLifetimeState& channel, PowerLoopState& s) {
  const std::string ch = channel.cameraChannelLabel();
  const char* reason = "Capture";
  if (s.errorPowerCycled) {
    tutil::Logf("Camera power up after error power cycle, Ch: %s", ch);
    reason = "CaptureError";
  } else {
    tutil::Logf("Camera power up, Ch: %s", ch);
  }
  runCallback(channel.camera.load(), true, reason);
  const tutil::Duration warm = CameraPowerUp_WarmupInterval(channel);
  tutil::Logf("Warmup wait: %s, Ch: %s", warm, ch);
  // The warmup is handed to the loop rather than waited for here; it is 0 when power-up is not
  // enabled.
  s.sleep = warm;
  s.endChecks = false;
  s.poweredUp = true;
  s.errorPowerCycled = false;
}

void powerDownNotNeeded(SourceSinkLifetimeState& channel, PowerLoopState& s) {
  tutil::Logf("Camera power down, not needed, Ch: %s", channel.cameraChannelLabel());
  runCallback(channel.camera.load(), false, "Sleep");
  s.poweredUp = false;
  s.endChecks = false;
}

void powerDownWhileWaiting(SourceSinkLifetimeState& channel, PowerLoopState& s) {
  const tutil::Duration trigger = CameraPowerDown_TrigerInterval(channel);
  // With a 10 s trigger, a lead time of 9 s keeps the camera on and 9.5 s switches it off. The
  // saturating sum keeps a huge lead time from wrapping to a negative one.
  if (trigger < tutil::AddSat(s.leadTime, 1s)) {
    tutil::Log("Camera power down, wait.");
    runCallback(channel.camera.load(), false, "Sleep");
    s.poweredUp = false;
    s.endChecks = false;
  } else {
    tutil::Log("Camera stays on, no wait.");
  }
}

void errorPowerCycle(SourceSinkLifetimeState& channel, PowerLoopState& s) {
  if (!CameraPowerDown_IsEnbled(channel)) return;
  const tutil::Duration errorAge = Device_TimeSince(channel.captureErrorAt.load());
  const tutil::Duration age = std::min(errorAge, Device_TimeSince(s.lastPowerCycleAt));
  const tutil::Duration cycle = CameraPowerDown_PowerCycleOnFailureInterval(channel);
  if (cycle > 0s && cycle < age) {
    s.lastPowerCycleAt = Device_GetNowMono();
    tutil::Log("Camera power down, error power cycle.");
    runCallback(channel.camera.load(), false, "CaptureError");
    s.poweredUp = false;
    s.sleep = 30s;
    s.errorPowerCycled = true;
    return;
  }
  tutil::Log("Camera power down, error power cycle not yet, int: " + tutil::FormatDuration(cycle) +
             ", error age: " + tutil::FormatDuration(errorAge) + ", age: " + tutil::FormatDuration(age));
}

void powerDownAtShutdown(SourceSinkLifetimeState& channel, PowerLoopState& s) {
  // A camera in another power mode is left on when the loop ends.
  if (s.poweredUp && PerformCameraPowerControlOnCapture(channel)) {
    tutil::Log("Camera power down, shutdown.");
    runCallback(channel.camera.load(), false, "Shutdown");
    s.poweredUp = false;
  }
  // Undoes a pending error power cycle, which would otherwise leave the camera off after the loop
  // has gone.
  if (!s.poweredUp && s.errorPowerCycled && CameraPowerUp_IsEnbled(channel)) {
    tutil::Log("Camera power up after error power cycle, shutdown.");
    runCallback(channel.camera.load(), true, "CaptureError");
  }
}

}  // namespace zddriver
