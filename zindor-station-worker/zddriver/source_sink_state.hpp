// One camera channel of the station: its schedule (written by the configuration apply on the
// query task) beside what it learns at run time (written by its own source loop), and the
// clock-aligned schedule that tells the source loop when the next frame is due.
//
// Threading: every field is read and written as a whole value. Flags, counters, durations and
// times are std::atomic; texts and the camera record sit behind a small per-field mutex
// (Synced<T>). All of them use load()/store(), so call sites read the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/channel.hpp"
#include "tutil/synced.hpp"
#include "tutil/time.hpp"

namespace zindorapisv2 {
struct DeviceCameraConfig;
struct FeedInfo;
}  // namespace zindorapisv2

namespace zddriver {

struct DeviceLifetimeState;

using tutil::Synced;

using capture::OptText;
using capture::CameraConfigPtr;

// Result of the next-frame questions: how long until the next frame is due (negative when
// overdue) and the text of the "Next frm" log line (empty for preview frames and for channels
// without an interval).
struct NextFrameWait {
  tutil::Duration wait{0};
  std::string logText;
};

// What became of the channel's last captured frame, for the station's state (--status).
struct FrameReport {
  tutil::Time capturedAt{};
  int64_t bytes = 0;
  std::string fate;  // "uploaded", "buffered (upload failed: ...)", "not kept (...)", "rejected by the feed"
};

// The camera record and the learned capture method are the capture's part (capture::CaptureChannel).
struct SourceSinkLifetimeState : capture::CaptureChannel {
  // The owning device driver; lives for the whole process.
  DeviceLifetimeState* state = nullptr;

  // Schedule: written by the configuration apply (query task), read by the channel loop.
  Synced<OptText> feedID;          // absent while detached
  Synced<OptText> feedID_Stable;   // last attached feed; kept when feedID is cleared
  std::atomic<tutil::Duration> feedCaptureInterval{tutil::Duration(0)};
  std::atomic<tutil::Duration> previewCaptureInterval{tutil::Duration(0)};
  std::atomic<tutil::Duration> feedCaptureIntervalOffset{tutil::Duration(0)};

  // Run-time fields (the channel loop; lastFrameAt also by the configuration apply).
  std::atomic<tutil::Time> lastFrameAt{tutil::Time{}};
  std::atomic<tutil::Time> lastPreviewFrameAt{tutil::Time{}};
  std::atomic<tutil::Duration> frameSourceTime{tutil::Duration(0)};
  std::atomic<tutil::Duration> frameUploadTime{tutil::Duration(0)};
  std::atomic<tutil::Time> captureErrorAt{tutil::Time{}};
  std::atomic<tutil::Time> broadcastErrorAt{tutil::Time{}};
  std::atomic<tutil::Duration> broadcastTimeoutLearned{tutil::Duration(0)};
  std::atomic<tutil::Time> hasBufferedContentTestedAt{tutil::Time{}};
  std::atomic<bool> hasBufferedContent{false};
  std::atomic<tutil::Time> lastBufferedFrameAt{tutil::Time{}};
  // For the station's state only (the channel loop writes, --status shows): the last frame's fate,
  // and why the last capture failed (captureErrorAt says since when).
  Synced<FrameReport> lastFrameReport;
  Synced<std::string> lastCaptureError;
  bool validateingBufferedContent = false;   // guarded by validateingBufferedContentLock
  std::mutex validateingBufferedContentLock;

  std::atomic<bool> shouldRun{false};     // the channel's loop is wanted (channel supervisor)
  std::atomic<bool> isRunning{false};     // the channel's loop is running (the loop itself)
  std::atomic<int> sameSourceIndex{0};    // position among the active image channels, from 0

  // Offline schedule tag and the time of the last feed query that asked for it (query task).
  Synced<OptText> offlineStateETag;
  std::atomic<tutil::Time> offlineStateRequestedAt{tutil::Time{}};
  // The feed's information was put in the offline cache for this channel (also when the feed
  // disabled offline operation, which leaves no tag); cleared with the tag by RemoveOfflineState.
  // Keeps the cache entry through the clean-up while the channel follows it.
  std::atomic<bool> offlineFeedInfoStored{false};

  SourceSinkLifetimeState() = default;
  explicit SourceSinkLifetimeState(DeviceLifetimeState* owner) : state(owner) {}
  SourceSinkLifetimeState(const SourceSinkLifetimeState&) = delete;
  SourceSinkLifetimeState& operator=(const SourceSinkLifetimeState&) = delete;

  // ---- what a capture asks of its channel ----

  // The owning device's stop signal (none without an owner).
  tutil::StopSignalPtr CaptureStop() const override;
  // EffectiveCaptureInterval().
  tutil::Duration CaptureInterval() override;
  // NextGlobalFrameIn of the owning device (not found without an owner).
  capture::OtherChannelWait NextOtherChannelFrame() const override;
  // The worker's data folder.
  std::string DataDir() const override;

  // ---- labels and predicates ----

  // The camera's Channel, or "unknown" when the camera or its channel is absent.
  std::string cameraChannelLabel() const;
  // feedID, or "unknown" when absent.
  std::string feedIDLabel() const;
  // Owning device present and running, camera present and not "Disabled", channel wanted.
  bool ShouldRun() const;
  // EffectiveCaptureInterval() > 0.
  bool ShouldCapture();
  // PreviewCaptureIntervalEffective() > 0.
  bool IsPreviewCapture();

  // ---- schedule ----

  // Time since captureErrorAt when set, else since broadcastErrorAt when set, else 0.
  tutil::Duration ErrorAge() const;
  // previewCaptureInterval after expiring it: a preview requested more than one hour ago is
  // switched off (the field is cleared and stays 0 until the configuration sets it again).
  tutil::Duration PreviewCaptureIntervalEffective();
  // The interval governing the channel now: the preview interval when positive, else the feed's
  // interval while attached and positive, else 0.
  tutil::Duration EffectiveCaptureInterval();
  // How long until the next frame is due on the clock-aligned schedule, and the log line.
  NextFrameWait NextFrameInNoAdjustment();
  // As NextFrameInNoAdjustment, plus sameSourceIndex whole seconds when the wait is not negative.
  NextFrameWait NextFrameIn();

  // Smoothing of the measured capture and upload durations: the first sample (field not
  // positive) is taken as it is, later ones as (old + sample) / 2.
  void AddFrameSourceTimeSample(tutil::Duration sample);
  void AddFrameUploadTimeSample(tutil::Duration sample);

  // ---- offline schedule (query task only) ----

  // Value of the feed query's tag key; empty means the key is left out. With markRequested the
  // request time is taken and the "query feed config" line logged when a schedule is asked for.
  std::string GetQueryETag(bool markRequested);
  // Takes over the offline schedule of feed information received online (nullptr: nothing).
  void SetOfflineState(const zindorapisv2::FeedInfo* feedInfo);
  // Forgets the channel's tag (logs when it had one) and its claim on the cached feed information.
  void RemoveOfflineState();
  // The channel's offline capture mode: the camera's OfflineCaptureMode, "FeedSchedule" when
  // absent.
  std::string OfflineCaptureMode() const;
};

using SourceSinkPtr = std::shared_ptr<SourceSinkLifetimeState>;
using SourceSinkList = std::vector<SourceSinkPtr>;

// The first (smoothed) value of a duration measurement: sample when old is not positive, else
// (old + sample) / 2 truncated toward zero.
tutil::Duration SmoothDuration(tutil::Duration old, tutil::Duration sample);

// The wait of another running channel of the device (the last such channel in list order), for
// a pan-tilt-zoom camera that wants to know whether it may move to its rest position. found is
// false (and the wait 0) when no other channel runs.
using GlobalFrameWait = capture::OtherChannelWait;
GlobalFrameWait NextGlobalFrameIn(DeviceLifetimeState& driver, const SourceSinkLifetimeState& channel);
// The same over an explicit channel list (NextGlobalFrameIn passes the driver's current list).
GlobalFrameWait NextGlobalFrameInList(const SourceSinkList& channels, const SourceSinkLifetimeState& channel);

}  // namespace zddriver
