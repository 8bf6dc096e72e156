#include "zddriver/source_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>

#include "capture/capture_state.hpp"
#include "capture/dispatcher.hpp"
#include "tutil/duration.hpp"
#include "tutil/interval.hpp"
#include "tutil/log.hpp"
#include "tutil/task.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/driver_tasks.hpp"
#include "zddriver/frame_delivery.hpp"
#include "zddriver/live_upload.hpp"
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

// How a captured frame's turn ended, for the pause after it.
enum class TurnEnd {
  CameraBusy,     // another user holds the camera: try again soon (busyRetryDelay)
  CaptureFailed,  // the capture failed (captureErrorAt tells since when)
  Taken,          // the slot is taken: accepted, buffered, persisted or left to its upload
  Rejected,       // the service answered and did not take the frame: the channel stays due
  Lost,           // the upload failed and nothing kept the frame: the channel stays due
};

// The persist copies of a feed frame and of its raw file; true when a copy of the frame was
// written.
bool persistFeedFrame(SourceSinkLifetimeState& ch, const capture::CaptureResult& res, std::string_view payload,
                      tutil::Time t0) {
  CameraConfigPtr cam = ch.camera.load();
  if (!cam || !cam->ContentConfig || !cam->ContentConfig->Persist.value_or(false)) return false;
  const auto& cc = *cam->ContentConfig;
  const std::string persistDir = PersistRoot(*ch.state, cc);
  bool ok = WritePayloadFromBytes(ch, payload, t0, cc.PersistOptions, persistDir);
  if (cc.Persist2Dir) {
    bool ok2 = WritePayloadFromBytes(ch, payload, t0, cc.Persist2Options, *cc.Persist2Dir);
    ok = ok || ok2;
  }
  if (res.rawFilePath) {
    WritePayloadFromFile(ch, *res.rawFilePath, t0, cc.PersistOptions, persistDir, !cc.Persist2Dir.has_value());
    if (cc.Persist2Dir) WritePayloadFromFile(ch, *res.rawFilePath, t0, cc.Persist2Options, *cc.Persist2Dir, true);
  }
  return ok;
}

// Delivers a feed frame: live while the upload ends before the next slot (slot: the time until
// then), else through the buffer; then the persist copies.
TurnEnd deliverFeedFrame(const SourceSinkPtr& channelPtr, const capture::CaptureResult& res,
                         const FramePayload& payload, tutil::Time t0, tutil::Duration slot) {
  SourceSinkLifetimeState& ch = *channelPtr;
  const std::string chText = ch.cameraChannelLabel();
  const LiveOutcome live = sendLive(channelPtr, payload, t0, UploadAs::FeedFrame, slot);
  TurnEnd end = TurnEnd::Taken;
  switch (live.kind) {
    case LiveOutcome::Busy:  // the frame before is still on its way: this one goes to the buffer
      tutil::LogWarnf("Frm up in flight, frm to buf, Ch: %s", chText);
      (void)bufferFeedFrame(ch, asText(*payload), t0, "the upload of the frame before was still under way");
      break;
    case LiveOutcome::LeftToTask:  // buffered by its task should it fail
      tutil::Logf("Frm up in flight, next frm due, Ch: %s", chText);
      reportFrame(ch, t0, asText(*payload), "uploading (the upload outlived its slot)");
      break;
    case LiveOutcome::Ended:
      if (live.result.error) {
        uploadFailed(ch);
        if (!bufferFeedFrame(ch, asText(*payload), t0, UploadFailedReason(live.result))) end = TurnEnd::Lost;
      } else {
        uploadAnswered(ch, UploadAs::FeedFrame, live.took);
        reportFrame(ch, t0, asText(*payload), live.result.accepted ? "uploaded" : "rejected by the feed");
        if (!live.result.accepted) end = TurnEnd::Rejected;
      }
      break;
  }
  if (end == TurnEnd::Taken) ch.lastFrameAt.store(t0);
  if (persistFeedFrame(ch, res, asText(*payload), t0)) ch.lastFrameAt.store(t0);
  return end;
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
  SourceSinkListPtr all = driver.channels.List();
  SourceSinkList active = activeSourceSinks(*all);

  if (Device_TimeSince(sup.lastStatusLogAt) >= 2min) {
    sup.lastStatusLogAt = Device_GetNowMono();
    const tutil::Duration up = truncTo<std::chrono::seconds>(Device_TimeSince(driver.settings.workerStartedMono));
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
    ch->sameSourceCount.store(static_cast<int>(active.size()));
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
  while (driver.run.ShouldRun()) {
    runSourceSinksPass(driver, sup);
    waitUsingCtx(stop, wait);
    wait = 15s;
  }
}

namespace {

// No capture is due at all: no capture or upload error stands, and a camera this loop powered up
// for its captures goes off.
void idleTurn(SourceSinkLifetimeState& ch, PowerLoopState& power, bool powerPerCapture) {
  ch.captureErrorAt.store(tutil::MonoTime{});
  ch.broadcastErrorAt.store(tutil::MonoTime{});
  if (power.poweredUp && powerPerCapture) {
    powerDownNotNeeded(ch, power);
    power.endChecks = false;
  } else {
    power.endChecks = true;
  }
  power.leadTime = 0s;
}

// What the loop remembers about its own log lines.
struct LoopLogState {
  tutil::MonoTime lastNextFrameLogAt{};  // the last "Next frm" line of a waiting turn
  bool saidLastFrameAhead = false;   // the last frame's time lies after now, and the loop said so
};

// Says once when the last frame's time lies after now (the wall clock stepped back): the schedule
// then starts from now.
void noteLastFrameAhead(SourceSinkLifetimeState& ch, LoopLogState& said, const std::string& chText) {
  const tutil::Time last = ch.lastFrameAt.load();
  const bool ahead = last > Device_GetNowTimeUTC();
  if (ahead && !said.saidLastFrameAhead)
    tutil::LogWarnf("Last frm after now, scheduling from now, LF: %s, Ch: %s", tutil::FormatRFC3339(last), chText);
  said.saidLastFrameAhead = ahead;
}

// The frame is not due yet: sleep towards it (at most 30 s), saying when it is due every two
// minutes.
void waitTurn(PowerLoopState& power, const NextFrameWait& next, LoopLogState& said) {
  if (Device_TimeSince(said.lastNextFrameLogAt) > 2min) {
    said.lastNextFrameLogAt = Device_GetNowMono();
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
  if (tutil::IsZero(ch.captureErrorAt.load())) ch.captureErrorAt.store(Device_GetNowMono());
  ch.broadcastErrorAt.store(tutil::MonoTime{});
}

void logGotFrame(SourceSinkLifetimeState& ch, const capture::CaptureResult& frame, tutil::Time capturedAt,
                 const std::string& methodPrefix, const std::string& chText) {
  const std::string payloadSize = tutil::FmtByteBinary(static_cast<int64_t>(frame.payload.size()));
  std::string size = tutil::Sprintf("S: %s", payloadSize);
  if (frame.rawFilePath) size = tutil::Sprintf("S: %s, RAW: %s", payloadSize, *frame.rawFilePath);
  tutil::Logf("Got frm, TS: %s, %s%s, FST: %s, Ch: %s", tutil::FormatRFC3339(capturedAt), methodPrefix, size,
              truncTo<std::chrono::milliseconds>(ch.frameSourceTime.load()), chText);
}

// Delivers a preview frame, live while the upload ends before the next preview is due. A preview
// that cannot be sent for the one before it is dropped; previews are never buffered.
TurnEnd deliverPreviewFrame(const SourceSinkPtr& channelPtr, const FramePayload& payload, tutil::Time t0,
                            tutil::Duration slot) {
  SourceSinkLifetimeState& ch = *channelPtr;
  const LiveOutcome live = sendLive(channelPtr, payload, t0, UploadAs::Preview, slot);
  switch (live.kind) {
    case LiveOutcome::Busy:
      tutil::LogWarnf("PrvFrm skip, up in flight, Ch: %s", ch.cameraChannelLabel());
      break;
    case LiveOutcome::LeftToTask:
      tutil::Logf("PrvFrm up in flight, next frm due, Ch: %s", ch.cameraChannelLabel());
      break;
    case LiveOutcome::Ended:
      if (live.result.error) {
        uploadFailed(ch);
        return TurnEnd::Lost;
      }
      uploadAnswered(ch, UploadAs::Preview, live.took);
      break;
  }
  ch.lastPreviewFrameAt.store(t0);
  return TurnEnd::Taken;
}

// The time from now until the slot after a frame taken at t0 is due (less the camera's warm-up
// when it is powered for its captures): how long that frame's upload may hold the loop.
tutil::Duration timeToNextSlot(SourceSinkLifetimeState& ch, const PowerLoopState& power, tutil::Time t0) {
  tutil::Duration wait = ch.NextFrameInAfter(t0).wait;
  if (PerformCameraPowerControlOnCapture(ch) || power.errorPowerCycled)
    wait = tutil::SubSat(tutil::SubSat(wait, CameraPowerUp_WarmupInterval(ch)), 1s);
  return std::max<tutil::Duration>(wait, 0s);
}

// What a captured (or failed) frame leads to: the error state, or its delivery as a preview
// image or a feed frame.
TurnEnd handleFrame(const SourceSinkPtr& channelPtr, capture::CaptureResult& frame, tutil::Time capturedAt,
                    tutil::MonoTime captureStart, bool previewOn, tutil::Duration slot) {
  SourceSinkLifetimeState& ch = *channelPtr;
  const std::string chText = ch.cameraChannelLabel();
  const std::string methodPrefix = frame.captureMethod ? *frame.captureMethod + ", " : std::string();
  ch.AddFrameSourceTimeSample(Device_TimeSince(captureStart));
  if (frame.error && frame.error->Is(tutil::Errc::busy)) {
    tutil::LogWarnf("Unable to get frame, waiting, %sCh: %s, Err: %s", methodPrefix, chText, frame.ErrorText());
    return TurnEnd::CameraBusy;
  }
  if (frame.error) {
    logCaptureError(ch, frame, methodPrefix, chText);
    return TurnEnd::CaptureFailed;
  }
  ch.captureErrorAt.store(tutil::MonoTime{});
  logGotFrame(ch, frame, capturedAt, methodPrefix, chText);
  // Shared with the upload task, which may outlive this turn.
  const FramePayload payload = std::make_shared<const capture::Bytes>(std::move(frame.payload));
  if (previewOn) return deliverPreviewFrame(channelPtr, payload, capturedAt, slot);
  return deliverFeedFrame(channelPtr, frame, payload, capturedAt, slot);
}

// The pause after a capture: the error retry delay after a failed capture, and after a failed
// upload whose frame nothing kept while the service counts as reachable (a kept frame, buffered
// or on its way, takes no retry: the schedule alone sets the next wait); a short pause after a
// rejected frame; else none.
tutil::Duration pauseAfterCapture(SourceSinkLifetimeState& ch, TurnEnd end, tutil::Duration captureInterval,
                                  const std::string& chText) {
  if (end == TurnEnd::CaptureFailed || (end == TurnEnd::Lost && ch.state->conn.Reached())) {
    const tutil::Duration delay = kErrorRetryDelays.ForAge(ch.ErrorAge(), kErrorRetryStepAge);
    tutil::LogErrorf("Error retry delay, %s, Ch: %s", delay, chText);
    return delay;
  }
  // A rejected frame leaves the channel due; without a pause a feed that rejects every frame
  // would make it capture without end.
  if (end == TurnEnd::Rejected) return std::min<tutil::Duration>(10s, captureInterval);
  return 0s;
}

}  // namespace

tutil::Duration busyRetryDelay(tutil::Duration captureInterval) {
  return std::clamp<tutil::Duration>(captureInterval / 10, 1s, 10s);
}

namespace {

// The frame is due: capture it, deliver it and choose the pause after it.
void captureTurn(const SourceSinkPtr& channelPtr, PowerLoopState& power, const NextFrameWait& next, bool previewOn,
                 tutil::Duration captureInterval) {
  SourceSinkLifetimeState& ch = *channelPtr;
  if (!next.logText.empty()) tutil::Log(next.logText);
  const tutil::Time capturedAt = Device_GetNowTimeUTC();
  const tutil::MonoTime captureStart = Device_GetNowMono();
  capture::CaptureResult frame = capture::getImageWithReset(false, ch);
  const tutil::Duration slot = timeToNextSlot(ch, power, capturedAt);
  const TurnEnd end = handleFrame(channelPtr, frame, capturedAt, captureStart, previewOn, slot);
  // The raw file of a capture is persisted above or not at all: it never outlives its turn (a
  // later capture would report it again and might persist it under a wrong time).
  if (frame.rawFilePath) (void)::remove(frame.rawFilePath->c_str());
  power.sleep = end == TurnEnd::CameraBusy ? busyRetryDelay(captureInterval)
                                           : pauseAfterCapture(ch, end, captureInterval, ch.cameraChannelLabel());
  power.endChecks = true;
}

// What the turn asks of the loop.
enum class TurnNext {
  EndTurn,   // the end-of-turn steps, then the pause
  AtOnce,    // the next turn at once, without the end-of-turn steps
};

// One turn of a running channel.
TurnNext runTurn(const SourceSinkPtr& channelPtr, PowerLoopState& power, LoopLogState& said) {
  SourceSinkLifetimeState& ch = *channelPtr;
  const std::string chText = ch.cameraChannelLabel();
  const tutil::Duration captureInterval = ch.EffectiveCaptureInterval();
  const bool powerPerCapture = PerformCameraPowerControlOnCapture(ch);
  if (captureInterval <= 0s) {
    idleTurn(ch, power, powerPerCapture);
    return TurnNext::EndTurn;
  }

  const bool previewOn = ch.PreviewCaptureIntervalEffective() > 0s;
  if (!previewOn) noteLastFrameAhead(ch, said, chText);
  const NextFrameWait next = ch.NextFrameIn();
  power.leadTime = next.wait;
  // A camera to power up first is powered up one warm-up (plus a second) before the frame is due.
  const bool needsPowerUp = !power.poweredUp && (powerPerCapture || power.errorPowerCycled);
  if (needsPowerUp) power.leadTime = tutil::SubSat(tutil::SubSat(next.wait, CameraPowerUp_WarmupInterval(ch)), 1s);

  if (power.leadTime > 0s) {
    waitTurn(power, next, said);
  } else if (needsPowerUp) {
    powerUpBeforeCapture(ch, power);
  } else if (next.wait > 0s) {
    return TurnNext::AtOnce;  // due within the warm-up margin
  } else {
    captureTurn(channelPtr, power, next, previewOn, captureInterval);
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
  LoopLogState said;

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
    if (runTurn(channelPtr, power, said) == TurnNext::AtOnce) continue;
    endTurn(channelPtr, power);
  }
}

}  // namespace zddriver
