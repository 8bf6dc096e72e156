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
  UploadResult up = uploadPayload(ch, asText(res.payload), t0, false, false);
  if (up.error) {
    if (tutil::IsZero(ch.broadcastErrorAt.load())) ch.broadcastErrorAt.store(Device_GetNowTimeUTC());
    const bool bufferOn = cam && cam->ContentConfig && cam->ContentConfig->Buffer.value_or(false);
    if (canBuffer(dev) && bufferOn) {
      if (Device_TimeSince(ch.lastBufferedFrameAt.load()) > 45s) {
        auto dir = ChannelBufferDir(ch);
        bool ok = dir && WritePayloadFromBytes(ch, asText(res.payload), t0, std::string("DirNameFeedId"), *dir);
        ch.lastFrameAt.store(t0);
        if (ok) {
          ch.lastBufferedFrameAt.store(Device_GetNowTimeUTC());
          tutil::Logf("Buf frm, Ch: %s", chText);
        } else {
          tutil::Logf("Buf frm, error, Ch: %s", chText);
        }
      } else {
        ch.lastFrameAt.store(t0);
        tutil::Logf("Buf frm, 1min skip buf, Ch: %s", chText);
      }
    } else {
      tutil::Logf("Buf frm, no buf, Ch: %s", chText);
    }
  } else {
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

void runSource(const SourceSinkPtr& channelPtr) {
  SourceSinkLifetimeState& ch = *channelPtr;
  {
    std::lock_guard lk(registry().mu);
    registry().loops.insert(&ch);  // also when called directly rather than through startSourceLoop
  }
  LoopExit onExit{ch};
  CameraConfigPtr cam0 = ch.camera.load();
  if (!ch.state || !cam0 || !cam0->Channel || !cam0->ConfigID) {
    tutil::Logln("Source start aborted, missing camera identifiers, Ch:", identLabel(ch));
    return;
  }
  tutil::Logln("Source started, Ch:", identLabel(ch));
  DeviceLifetimeState& dev = *ch.state;
  PowerLoopState ps;
  tutil::Time lastNextFrameLogAt{};

  while (true) {
    ps.sleep = 10s;
    ps.endChecks = false;
    if (!ch.ShouldRun()) {
      // The shutdown steps, then the end, unless the channel was started again meanwhile.
      powerDownAtShutdown(ch, ps);
      if (leaveLoop(ch, onExit)) break;
      continue;
    }
    ch.isRunning.store(true);
    const std::string chText = ch.cameraChannelLabel();
    const tutil::Duration ci = ch.EffectiveCaptureInterval();
    const bool pcpc = PerformCameraPowerControlOnCapture(ch);

    if (ci <= 0s) {
      ch.captureErrorAt.store(tutil::Time{});
      ch.broadcastErrorAt.store(tutil::Time{});
      if (ps.poweredUp && pcpc) {
        powerDownNotNeeded(ch, ps);
        ps.endChecks = false;
      } else {
        ps.endChecks = true;
      }
      ps.leadTime = 0s;
    } else {
      const tutil::Duration preview = ch.PreviewCaptureIntervalEffective();
      NextFrameWait next = ch.NextFrameIn();
      ps.leadTime = next.wait;
      const bool needsPowerUp = !ps.poweredUp && (pcpc || ps.errorPowerCycled);
      if (needsPowerUp) ps.leadTime = tutil::SubSat(tutil::SubSat(next.wait, CameraPowerUp_WarmupInterval(ch)), 1s);

      if (ps.leadTime > 0s) {
        if (Device_TimeSince(lastNextFrameLogAt) > 2min) {
          lastNextFrameLogAt = Device_GetNowTimeUTC();
          if (!next.logText.empty()) tutil::Log(next.logText);
        }
        ps.sleep = std::min<tutil::Duration>(ps.leadTime, 30s);
        ps.endChecks = true;
      } else if (needsPowerUp) {
        powerUpBeforeCapture(ch, ps);
      } else if (next.wait > 0s) {
        continue;  // due within the warm-up margin: next turn at once
      } else {
        if (!next.logText.empty()) tutil::Log(next.logText);
        const tutil::Time t0 = Device_GetNowTimeUTC();
        capture::CaptureResult res = capture::getImageWithReset(false, ch);
        const std::string prefix = res.captureMethod ? *res.captureMethod + ", " : std::string();
        ch.AddFrameSourceTimeSample(Device_TimeSince(t0));
        bool busy = false;
        bool rejected = false;
        if (res.error && res.error->Is(tutil::Errc::busy)) {
          tutil::Logf("Unable to get frame, waiting, %sCh: %s, Err: %s", prefix, chText, res.ErrorText());
          ps.endChecks = true;
          busy = true;
        } else if (res.error) {
          auto& cs = capture::GetCaptureState();
          tutil::Logf("Error getting frame, %sAttempt: %d, Resets: %d, Ch: %s, SourceError: %s, Err: %s", prefix,
                      cs.captureFailureCount.load(), cs.cameraResetCount.load(), chText, res.sourceError,
                      res.ErrorText());
          if (tutil::IsZero(ch.captureErrorAt.load())) ch.captureErrorAt.store(Device_GetNowTimeUTC());
          ch.broadcastErrorAt.store(tutil::Time{});
        } else {
          ch.captureErrorAt.store(tutil::Time{});
          std::string size = tutil::Sprintf("S: %s", tutil::FmtByteBinary(static_cast<int64_t>(res.payload.size())));
          if (res.rawFilePath) {
            size = tutil::Sprintf("S: %s, RAW: %s", tutil::FmtByteBinary(static_cast<int64_t>(res.payload.size())),
                                  *res.rawFilePath);
          }
          tutil::Logf("Got frm, TS: %s, %s%s, FST: %s, Ch: %s", tutil::FormatRFC3339(t0), prefix, size,
                      truncTo<std::chrono::milliseconds>(ch.frameSourceTime.load()), chText);
          const tutil::Time t1 = Device_GetNowTimeUTC();
          if (preview > 0s) {
            UploadResult up = uploadPayload(ch, asText(res.payload), t0, true, false);
            if (up.error) {
              if (tutil::IsZero(ch.broadcastErrorAt.load())) ch.broadcastErrorAt.store(Device_GetNowTimeUTC());
            } else {
              ch.lastPreviewFrameAt.store(t0);
              ch.broadcastErrorAt.store(tutil::Time{});
              ch.AddFrameUploadTimeSample(Device_TimeSince(t1));
              tutil::Logf("Up prev frm, FUT: %s, Ch: %s", truncTo<std::chrono::milliseconds>(ch.frameUploadTime.load()),
                          chText);
            }
          } else {
            rejected = deliverFeedFrame(ch, res, t0, t1);
          }
        }
        // The raw file of a capture is persisted above or not at all: it never outlives its turn
        // (a later capture would report it again and might persist it under a wrong time).
        if (res.rawFilePath) (void)::remove(res.rawFilePath->c_str());
        if (!busy) {
          const bool captureErr = !tutil::IsZero(ch.captureErrorAt.load());
          const bool uploadErr = !tutil::IsZero(ch.broadcastErrorAt.load());
          const bool offlineUploadOnly = !dev.HasZSConn() && !captureErr && uploadErr;
          if ((captureErr || uploadErr) && !offlineUploadOnly) {
            const tutil::Duration age = ch.ErrorAge();
            const tutil::Duration delay = age > 20min ? tutil::Duration(300s) : age > 10min ? tutil::Duration(120s)
                                                                                           : tutil::Duration(60s);
            tutil::Logf("Error retry delay, %s, Ch: %s", delay, chText);
            ps.sleep = delay;
          } else if (rejected) {
            // A rejected frame leaves the channel due; without a pause a feed that rejects every
            // frame would make it capture without end.
            ps.sleep = std::min<tutil::Duration>(10s, ci);
          } else {
            ps.sleep = 0s;
          }
          ps.endChecks = true;
        }
      }
    }

    // End of the turn.
    if (ps.poweredUp && ps.endChecks && PerformCameraPowerControlOnCapture(ch)) powerDownWhileWaiting(ch, ps);
    if (ps.endChecks && !tutil::IsZero(ch.captureErrorAt.load())) errorPowerCycle(ch, ps);
    startBufferedContentValidation(channelPtr);
    if (ps.sleep > 0s) waitUsingCtx(dev.StopSignal(), ps.sleep);
  }
}

}  // namespace zddriver
