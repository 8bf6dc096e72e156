#include "zddriver/source_loop.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>

#include "capture/capture_state.hpp"
#include "capture/dispatcher.hpp"
#include "settings/globals.hpp"
#include "tutil/duration.hpp"
#include "tutil/interval.hpp"
#include "tutil/log.hpp"
#include "tutil/task.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/driver_tasks.hpp"
#include "zddriver/power_control.hpp"
#include "zddriver/replay.hpp"
#include "zddriver/storage.hpp"
#include "zddriver/upload.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

using namespace std::chrono_literals;

namespace {

// Records whose source loop runs. A loop stays in this set until it has finished its shutdown
// steps and decided, under the set's lock, to end; a start request meanwhile (shouldRun set again)
// lets that loop carry on, so one record never has two loops. The set is never destroyed: loop
// tasks are detached and may still leave it while the process exits.
struct LoopRegistry {
  std::mutex mu;
  std::set<const SourceSinkLifetimeState*> loops;
};
LoopRegistry& registry() {
  static auto* r = new LoopRegistry();
  return *r;
}

std::string identLabel(const SourceSinkLifetimeState& ch) {
  CameraConfigPtr cam = ch.camera.load();
  std::string c = cam && cam->Channel ? *cam->Channel : "unknown";
  std::string id = cam && cam->ConfigID ? *cam->ConfigID : "unknown";
  return c + " " + id;
}

std::string_view asText(const capture::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

template <typename D>
tutil::Duration truncTo(tutil::Duration d) {
  return std::chrono::duration_cast<D>(d);
}

// The stop step, with the record's entry in the set of running loops; the caller holds the lock.
void stopStepLocked(SourceSinkLifetimeState& ch) {
  ch.isRunning.store(false);
  tutil::Logln("Source stopped, Ch:", identLabel(ch));
  registry().loops.erase(&ch);
}

// Runs the stop step on every way out that did not go through leaveLoop (the start check, a
// crash).
struct LoopExit {
  SourceSinkLifetimeState& ch;
  bool left = false;
  ~LoopExit() {
    if (left) return;
    std::lock_guard lk(registry().mu);
    stopStepLocked(ch);
  }
};

// After the shutdown steps: ends the loop (stop step and leaving the set, under the set's lock)
// unless the channel was started again meanwhile, in which case the loop carries on.
bool leaveLoop(SourceSinkLifetimeState& ch, LoopExit& exit) {
  std::lock_guard lk(registry().mu);
  if (ch.ShouldRun()) return false;
  stopStepLocked(ch);
  exit.left = true;
  return true;
}

// Delivers a feed frame; true when the service answered and rejected it.
bool deliverFeedFrame(SourceSinkLifetimeState& ch, const capture::CaptureResult& res, tutil::Time t0,
                      tutil::Time t1) {
  DeviceLifetimeState& dev = *ch.state;
  CameraConfigPtr cam = ch.camera.load();
  const std::string chText = ch.cameraChannelLabel();
  UploadResult up = uploadPayload(ch, asText(res.payload), t0, UploadAs::FeedFrame);
  auto report = [&](std::string fate) {
    ch.lastFrameReport.store({t0, static_cast<int64_t>(res.payload.size()), std::move(fate)});
  };
  const std::string upErr = up.error ? up.error->What() : std::string();
  if (up.error) {
    if (tutil::IsZero(ch.broadcastErrorAt.load())) ch.broadcastErrorAt.store(Device_GetNowTimeUTC());
    const bool bufferOn = cam && cam->ContentConfig && cam->ContentConfig->Buffer.value_or(false);
    if (canBuffer(dev) && bufferOn) {
      if (Device_TimeSince(ch.lastBufferedFrameAt.load()) > 45s) {
        bool ok = BufferFrame(ch, asText(res.payload), t0);
        ch.lastFrameAt.store(t0);
        if (ok) {
          ch.lastBufferedFrameAt.store(Device_GetNowTimeUTC());
          tutil::LogWarnf("Buf frm, Ch: %s", chText);
          report("buffered (upload failed: " + upErr + ")");
        } else {
          tutil::LogErrorf("Buf frm, error, Ch: %s", chText);
          report("not kept (upload failed: " + upErr + "; the buffer write failed)");
        }
      } else {
        ch.lastFrameAt.store(t0);
        tutil::LogWarnf("Buf frm, 1min skip buf, Ch: %s", chText);
        report("not kept (upload failed: " + upErr + "; one frame a minute is buffered)");
      }
    } else {
      tutil::LogWarnf("Buf frm, no buf, Ch: %s", chText);
      report("not kept (upload failed: " + upErr + (bufferOn ? "; buffering paused after a full disk)" : "; buffering is off)"));
    }
  } else {
    report(up.accepted ? "uploaded" : "rejected by the feed");
    ch.broadcastErrorAt.store(tutil::Time{});
    if (up.accepted) ch.lastFrameAt.store(t0);
    ch.AddFrameUploadTimeSample(Device_TimeSince(t1));
    tutil::Logf("Up frm, FUT: %s, Ch: %s", truncTo<std::chrono::milliseconds>(ch.frameUploadTime.load()), chText);
  }

  if (cam && cam->ContentConfig && cam->ContentConfig->Persist.value_or(false)) {
    const auto& cc = *cam->ContentConfig;
    const std::string persistDir = PersistRoot(dev, cc);
    bool ok = WritePayloadFromBytes(ch, asText(res.payload), t0, cc.PersistOptions, persistDir);
    if (cc.Persist2Dir) {
      bool ok2 = WritePayloadFromBytes(ch, asText(res.payload), t0, cc.Persist2Options, *cc.Persist2Dir);
      ok = ok || ok2;
    }
    if (ok) ch.lastFrameAt.store(t0);
    if (res.rawFilePath) {
      WritePayloadFromFile(ch, *res.rawFilePath, t0, cc.PersistOptions, persistDir, !cc.Persist2Dir.has_value());
      if (cc.Persist2Dir) WritePayloadFromFile(ch, *res.rawFilePath, t0, cc.Persist2Options, *cc.Persist2Dir, true);
    }
  }
  return !up.error && !up.accepted;
}

}  // namespace

SourceSinkList activeSourceSinks(const SourceSinkList& all) {
  SourceSinkList out;
  for (const SourceSinkPtr& ch : all) {
    if (!ch) continue;
    CameraConfigPtr cam = ch->camera.load();
    if (!cam) continue;
    if (cam->State && *cam->State == "Disabled") continue;
    if (cam->SourceConfig && cam->SourceConfig->ContentType && *cam->SourceConfig->ContentType != "Image") continue;
    out.push_back(ch);
  }
  return out;
}

bool sourceLoopActive(const SourceSinkLifetimeState* channel) {
  std::lock_guard lk(registry().mu);
  return registry().loops.count(channel) > 0;
}

void startSourceLoop(const SourceSinkPtr& channel) {
  std::lock_guard lk(registry().mu);
  channel->shouldRun.store(true);
  if (!registry().loops.insert(channel.get()).second) return;  // the running loop carries on
  tutil::StartTask("source", [channel] { runSource(channel); }).detach();
}

void runSourceSinksPass(DeviceLifetimeState& driver, SourceSinksSupervisor& sup) {
  SourceSinkListPtr all = driver.SourceSinks();
  SourceSinkList active = activeSourceSinks(*all);

  if (Device_TimeSince(sup.lastStatusLogAt) >= 2min) {
    sup.lastStatusLogAt = Device_GetNowTimeUTC();
    const tutil::Duration up = truncTo<std::chrono::seconds>(Device_TimeSince(zsw::G().workerStartedAt));
    const tutil::Duration pa = Device_TimeSince(driver.proxyStartedAt.load());
    const std::string paText = pa < std::chrono::hours(12345) ? tutil::FormatDuration(truncTo<std::chrono::seconds>(pa))
                                                              : std::string("n/a");
    size_t cc;
    {
      std::lock_guard lk(driver.clientInfosLock);
      cc = driver.clientInfos.size();
    }
    tutil::Logf("UT: %s, S: %d, PA: %s, CC: %d", up, static_cast<int64_t>(active.size()), paText,
                static_cast<int64_t>(cc));
  }

  auto sameID = [](const SourceSinkPtr& a, const SourceSinkPtr& b) {
    CameraConfigPtr ca = a->camera.load(), cb = b->camera.load();
    return ca && cb && ca->ConfigID && cb->ConfigID && *ca->ConfigID == *cb->ConfigID;
  };
  for (size_t i = 0; i < active.size(); i++) {
    const SourceSinkPtr& ch = active[i];
    bool started = false;
    for (const SourceSinkPtr& s : sup.startedSinks) {
      if (sameID(s, ch)) {
        started = true;
        break;
      }
    }
    if (!started) {
      sup.startedSinks.push_back(ch);
      startSourceLoop(ch);
    }
    ch->sameSourceIndex.store(static_cast<int>(i));
  }

  for (bool removed = true; removed;) {
    removed = false;
    for (auto it = sup.startedSinks.begin(); it != sup.startedSinks.end(); ++it) {
      bool stillActive = false;
      for (const SourceSinkPtr& a : active) {
        if (sameID(*it, a)) {
          stillActive = true;
          break;
        }
      }
      if (!stillActive) {
        (*it)->shouldRun.store(false);
        sup.startedSinks.erase(it);
        removed = true;
        break;
      }
    }
  }
}

void runSourceSinks(DeviceLifetimeState& driver) {
  SourceSinksSupervisor sup;
  tutil::Duration wait = 5s;
  auto stop = driver.StopSignal();
  while (driver.shouldRun.load()) {
    runSourceSinksPass(driver, sup);
    waitUsingCtx(stop, wait);
    wait = 15s;
  }
}

namespace {

// How a capture turn ended, for the pause that follows it.
enum class CaptureTurnEnd {
  CameraBusy,     // another user holds the camera: try again after the usual pause
  Done,           // captured and delivered, or failed (the error times tell which)
  FrameRejected,  // the feed answered and did not take the frame
};

// No capture is due at all: no capture or upload error stands, and a camera this loop powered up
// for its captures goes off.
void idleTurn(SourceSinkLifetimeState& ch, PowerLoopState& power, bool powerPerCapture) {
  ch.captureErrorAt.store(tutil::Time{});
  ch.broadcastErrorAt.store(tutil::Time{});
  if (power.poweredUp && powerPerCapture) {
    powerDownNotNeeded(ch, power);
    power.endChecks = false;
  } else {
    power.endChecks = true;
  }
  power.leadTime = 0s;
}

// The frame is not due yet: sleep towards it (at most 30 s), saying when it is due every two
// minutes.
void waitTurn(PowerLoopState& power, const NextFrameWait& next, tutil::Time& lastNextFrameLogAt) {
  if (Device_TimeSince(lastNextFrameLogAt) > 2min) {
    lastNextFrameLogAt = Device_GetNowTimeUTC();
    if (!next.logText.empty()) tutil::Log(next.logText);
  }
  power.sleep = std::min<tutil::Duration>(power.leadTime, 30s);
  power.endChecks = true;
}

void logCaptureError(SourceSinkLifetimeState& ch, const capture::CaptureResult& frame, const std::string& methodPrefix,
                     const std::string& chText) {
  auto& counters = capture::GetCaptureState();
  tutil::LogErrorf("Error getting frame, %sAttempt: %d, Resets: %d, Ch: %s, SourceError: %s, Err: %s", methodPrefix,
              counters.captureFailureCount.load(), counters.cameraResetCount.load(), chText, frame.sourceError,
              frame.ErrorText());
  ch.lastCaptureError.store(frame.ErrorText());
  if (tutil::IsZero(ch.captureErrorAt.load())) ch.captureErrorAt.store(Device_GetNowTimeUTC());
  ch.broadcastErrorAt.store(tutil::Time{});
}

void logGotFrame(SourceSinkLifetimeState& ch, const capture::CaptureResult& frame, tutil::Time capturedAt,
                 const std::string& methodPrefix, const std::string& chText) {
  const std::string payloadSize = tutil::FmtByteBinary(static_cast<int64_t>(frame.payload.size()));
  std::string size = tutil::Sprintf("S: %s", payloadSize);
  if (frame.rawFilePath) size = tutil::Sprintf("S: %s, RAW: %s", payloadSize, *frame.rawFilePath);
  tutil::Logf("Got frm, TS: %s, %s%s, FST: %s, Ch: %s", tutil::FormatRFC3339(capturedAt), methodPrefix, size,
              truncTo<std::chrono::milliseconds>(ch.frameSourceTime.load()), chText);
}

void uploadPreviewFrame(SourceSinkLifetimeState& ch, const capture::CaptureResult& frame, tutil::Time capturedAt,
                        tutil::Time uploadStart, const std::string& chText) {
  UploadResult up = uploadPayload(ch, asText(frame.payload), capturedAt, UploadAs::Preview);
  if (up.error) {
    if (tutil::IsZero(ch.broadcastErrorAt.load())) ch.broadcastErrorAt.store(Device_GetNowTimeUTC());
    return;
  }
  ch.lastPreviewFrameAt.store(capturedAt);
  ch.broadcastErrorAt.store(tutil::Time{});
  ch.AddFrameUploadTimeSample(Device_TimeSince(uploadStart));
  tutil::Logf("Up prev frm, FUT: %s, Ch: %s", truncTo<std::chrono::milliseconds>(ch.frameUploadTime.load()), chText);
}

// What a captured (or failed) frame leads to: the error state, or its delivery as a preview
// image or a feed frame.
CaptureTurnEnd handleFrame(SourceSinkLifetimeState& ch, const capture::CaptureResult& frame, tutil::Time capturedAt,
                           bool previewOn, const std::string& chText) {
  const std::string methodPrefix = frame.captureMethod ? *frame.captureMethod + ", " : std::string();
  ch.AddFrameSourceTimeSample(Device_TimeSince(capturedAt));
  if (frame.error && frame.error->Is(tutil::Errc::busy)) {
    tutil::LogWarnf("Unable to get frame, waiting, %sCh: %s, Err: %s", methodPrefix, chText, frame.ErrorText());
    return CaptureTurnEnd::CameraBusy;
  }
  if (frame.error) {
    logCaptureError(ch, frame, methodPrefix, chText);
    return CaptureTurnEnd::Done;
  }
  ch.captureErrorAt.store(tutil::Time{});
  logGotFrame(ch, frame, capturedAt, methodPrefix, chText);
  const tutil::Time uploadStart = Device_GetNowTimeUTC();
  if (previewOn) {
    uploadPreviewFrame(ch, frame, capturedAt, uploadStart, chText);
    return CaptureTurnEnd::Done;
  }
  return deliverFeedFrame(ch, frame, capturedAt, uploadStart) ? CaptureTurnEnd::FrameRejected : CaptureTurnEnd::Done;
}

// The pause after a capture: the error retry delay while a capture or upload error stands
// (except an upload error while there is no connection at all), a short one after a rejected
// frame, else none.
tutil::Duration pauseAfterCapture(SourceSinkLifetimeState& ch, bool rejected, tutil::Duration captureInterval,
                                  const std::string& chText) {
  const bool captureErr = !tutil::IsZero(ch.captureErrorAt.load());
  const bool uploadErr = !tutil::IsZero(ch.broadcastErrorAt.load());
  const bool offlineUploadOnly = !ch.state->HasZSConn() && !captureErr && uploadErr;
  if ((captureErr || uploadErr) && !offlineUploadOnly) {
    const tutil::Duration age = ch.ErrorAge();
    const tutil::Duration delay = age > 20min ? tutil::Duration(300s) : age > 10min ? tutil::Duration(120s)
                                                                                   : tutil::Duration(60s);
    tutil::LogErrorf("Error retry delay, %s, Ch: %s", delay, chText);
    return delay;
  }
  // A rejected frame leaves the channel due; without a pause a feed that rejects every frame
  // would make it capture without end.
  if (rejected) return std::min<tutil::Duration>(10s, captureInterval);
  return 0s;
}

// The frame is due: capture it, deliver it and choose the pause after it.
void captureTurn(SourceSinkLifetimeState& ch, PowerLoopState& power, const NextFrameWait& next, bool previewOn,
                 tutil::Duration captureInterval, const std::string& chText) {
  if (!next.logText.empty()) tutil::Log(next.logText);
  const tutil::Time capturedAt = Device_GetNowTimeUTC();
  capture::CaptureResult frame = capture::getImageWithReset(false, ch);
  const CaptureTurnEnd end = handleFrame(ch, frame, capturedAt, previewOn, chText);
  // The raw file of a capture is persisted above or not at all: it never outlives its turn (a
  // later capture would report it again and might persist it under a wrong time).
  if (frame.rawFilePath) (void)::remove(frame.rawFilePath->c_str());
  if (end != CaptureTurnEnd::CameraBusy) {
    power.sleep = pauseAfterCapture(ch, end == CaptureTurnEnd::FrameRejected, captureInterval, chText);
  }
  power.endChecks = true;
}

// What the turn asks of the loop.
enum class TurnNext {
  EndTurn,   // the end-of-turn steps, then the pause
  AtOnce,    // the next turn at once, without the end-of-turn steps
};

// One turn of a running channel.
TurnNext runTurn(SourceSinkLifetimeState& ch, PowerLoopState& power, tutil::Time& lastNextFrameLogAt) {
  const std::string chText = ch.cameraChannelLabel();
  const tutil::Duration captureInterval = ch.EffectiveCaptureInterval();
  const bool powerPerCapture = PerformCameraPowerControlOnCapture(ch);
  if (captureInterval <= 0s) {
    idleTurn(ch, power, powerPerCapture);
    return TurnNext::EndTurn;
  }

  const bool previewOn = ch.PreviewCaptureIntervalEffective() > 0s;
  const NextFrameWait next = ch.NextFrameIn();
  power.leadTime = next.wait;
  // A camera to power up first is powered up one warm-up (plus a second) before the frame is due.
  const bool needsPowerUp = !power.poweredUp && (powerPerCapture || power.errorPowerCycled);
  if (needsPowerUp) power.leadTime = tutil::SubSat(tutil::SubSat(next.wait, CameraPowerUp_WarmupInterval(ch)), 1s);

  if (power.leadTime > 0s) {
    waitTurn(power, next, lastNextFrameLogAt);
  } else if (needsPowerUp) {
    powerUpBeforeCapture(ch, power);
  } else if (next.wait > 0s) {
    return TurnNext::AtOnce;  // due within the warm-up margin
  } else {
    captureTurn(ch, power, next, previewOn, captureInterval, chText);
  }
  return TurnNext::EndTurn;
}

// The power steps that follow every turn, the buffered-content check and the pause.
void endTurn(const SourceSinkPtr& channelPtr, PowerLoopState& power) {
  SourceSinkLifetimeState& ch = *channelPtr;
  if (power.poweredUp && power.endChecks && PerformCameraPowerControlOnCapture(ch)) powerDownWhileWaiting(ch, power);
  if (power.endChecks && !tutil::IsZero(ch.captureErrorAt.load())) errorPowerCycle(ch, power);
  startBufferedContentValidation(channelPtr);
  if (power.sleep > 0s) waitUsingCtx(ch.state->StopSignal(), power.sleep);
}

bool hasIdentifiers(const SourceSinkLifetimeState& ch) {
  CameraConfigPtr cam = ch.camera.load();
  return ch.state && cam && cam->Channel && cam->ConfigID;
}

}  // namespace

void runSource(const SourceSinkPtr& channelPtr) {
  SourceSinkLifetimeState& ch = *channelPtr;
  {
    std::lock_guard lk(registry().mu);
    registry().loops.insert(&ch);  // also when called directly rather than through startSourceLoop
  }
  LoopExit onExit{ch};
  if (!hasIdentifiers(ch)) {
    tutil::LogErrorln("Source start aborted, missing camera identifiers, Ch:", identLabel(ch));
    return;
  }
  tutil::Logln("Source started, Ch:", identLabel(ch));
  PowerLoopState power;
  tutil::Time lastNextFrameLogAt{};

  while (true) {
    power.sleep = 10s;
    power.endChecks = false;
    if (!ch.ShouldRun()) {
      // The shutdown steps, then the end, unless the channel was started again meanwhile.
      powerDownAtShutdown(ch, power);
      if (leaveLoop(ch, onExit)) break;
      continue;
    }
    ch.isRunning.store(true);
    if (runTurn(ch, power, lastNextFrameLogAt) == TurnNext::AtOnce) continue;
    endTurn(channelPtr, power);
  }
}

}  // namespace zddriver
