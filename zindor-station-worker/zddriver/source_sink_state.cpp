#include "zddriver/source_sink_state.hpp"

#include <chrono>

#include "tutil/clock.hpp"
#include "tutil/format.hpp"
#include "tutil/interval.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

using tutil::Duration;
using tutil::Time;
using namespace std::chrono_literals;

namespace {

// Time since t, with an unset t counting as the far past.
Duration timeSince(Time t) { return tutil::Sub(tutil::Now(), t); }
Duration timeSince(tutil::MonoTime t) { return tutil::Sub(tutil::MonoNow(), t); }

// Seconds as whole seconds plus the remaining nanoseconds, in floating point.
double secondsOf(Duration d) {
  int64_t v = d.count();
  return static_cast<double>(v / 1000000000) + static_cast<double>(v % 1000000000) / 1e9;
}

// t + d - now, where an unset t counts as the far past (the result saturates at the smallest
// duration), so a channel that never delivered a frame is overdue.
Duration dueIn(Time t, Duration d, Time now) {
  if (tutil::IsZero(t)) return tutil::kMinDuration;
  return tutil::Sub(tutil::Add(t, d), now);
}

// A last frame after now (the wall clock stepped back since it was taken) counts as unset: the
// schedule starts from now instead of waiting until the clock passes that time.
Time notAhead(Time last, Time now) { return last > now ? Time{} : last; }

}  // namespace

Duration SmoothDuration(Duration old, Duration sample) {
  if (old <= Duration::zero()) return sample;
  int64_t a = old.count();
  int64_t b = sample.count();
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return Duration(a / 2 + b / 2);
  return Duration(sum / 2);
}

void SourceSinkLifetimeState::AddFrameSourceTimeSample(Duration sample) {
  frameSourceTime.store(SmoothDuration(frameSourceTime.load(), sample));
}

void SourceSinkLifetimeState::AddFrameUploadTimeSample(Duration sample) {
  frameUploadTime.store(SmoothDuration(frameUploadTime.load(), sample));
}

std::string SourceSinkLifetimeState::cameraChannelLabel() const {
  CameraConfigPtr cam = camera.load();
  if (!cam || !cam->Channel) return "unknown";
  return *cam->Channel;
}

tutil::StopSignalPtr SourceSinkLifetimeState::CaptureStop() const {
  return state != nullptr ? state->run.StopSignal() : nullptr;
}

tutil::Duration SourceSinkLifetimeState::CaptureInterval() { return EffectiveCaptureInterval(); }

capture::OtherChannelWait SourceSinkLifetimeState::NextOtherChannelFrame() const {
  return state != nullptr ? NextGlobalFrameIn(*state, *this) : capture::OtherChannelWait{};
}

std::string SourceSinkLifetimeState::DataDir() const {
  return state != nullptr ? state->settings.dataDir : std::string();
}

std::string SourceSinkLifetimeState::feedIDLabel() const {
  OptText id = feedID.load();
  return id ? *id : "unknown";
}

bool SourceSinkLifetimeState::ShouldRun() const {
  if (state == nullptr) return false;
  CameraConfigPtr cam = camera.load();
  if (!cam) return false;
  if (cam->State && *cam->State == "Disabled") return false;
  return shouldRun.load() && state->run.ShouldRun();
}

bool SourceSinkLifetimeState::ShouldCapture() { return EffectiveCaptureInterval() > Duration::zero(); }

bool SourceSinkLifetimeState::IsPreviewCapture() { return PreviewCaptureIntervalEffective() > Duration::zero(); }

Duration SourceSinkLifetimeState::ErrorAge() const {
  tutil::MonoTime c = captureErrorAt.load();
  if (!tutil::IsZero(c)) return timeSince(c);
  tutil::MonoTime b = broadcastErrorAt.load();
  if (!tutil::IsZero(b)) return timeSince(b);
  return Duration::zero();
}

Duration SourceSinkLifetimeState::PreviewCaptureIntervalEffective() {
  CameraConfigPtr cam = camera.load();
  if (cam && cam->SourceConfig && cam->SourceConfig->ImagePreviewReqAt &&
      timeSince(*cam->SourceConfig->ImagePreviewReqAt) > 1h) {
    previewCaptureInterval.store(Duration::zero());
  }
  return previewCaptureInterval.load();
}

Duration SourceSinkLifetimeState::EffectiveCaptureInterval() {
  Duration preview = PreviewCaptureIntervalEffective();
  if (preview > Duration::zero()) return preview;
  Duration feed = feedCaptureInterval.load();
  if (feedID.load().has_value() && feed > Duration::zero()) return feed;
  return Duration::zero();
}

NextFrameWait SourceSinkLifetimeState::NextFrameInNoAdjustment() { return nextFrameFrom(std::nullopt); }

NextFrameWait SourceSinkLifetimeState::nextFrameFrom(std::optional<Time> assumedLast) {
  const Duration ci = EffectiveCaptureInterval();
  const Duration preview = PreviewCaptureIntervalEffective();
  const Time now = tutil::Now();

  if (preview > Duration::zero()) {
    // Preview frames are not clock-aligned: one interval after the last preview frame.
    return {dueIn(notAhead(assumedLast.value_or(lastPreviewFrameAt.load()), now), ci, now), ""};
  }

  const Time last = notAhead(assumedLast.value_or(lastFrameAt.load()), now);
  const Duration unaligned = dueIn(last, ci, now);
  if (ci < 2ns) return {unaligned, ""};

  const Duration offset = feedCaptureIntervalOffset.load();
  // The previous frame counts for the aligned moment nearest to it; the next one is due one
  // interval after that moment.
  Time base = tutil::AdjustByOffset(last, ci, offset, true);
  Time closest = tutil::GetClosestIntervalBoundary(base, ci);
  Time next = tutil::GetTopIntervalBoundary(closest, ci);
  Time due = tutil::AdjustByOffset(next, ci, offset, false);
  Duration wait = tutil::Sub(due, now);
  bool fallback = false;

  if (wait < Duration::zero()) {
    // Overdue: wait for the next aligned moment only when it is near, else capture at once.
    Time candidate = tutil::AdjustByOffset(tutil::GetTopIntervalBoundary(now, ci), ci, offset, false);
    Duration r = tutil::Sub(candidate, now);
    double b;
    if (!tutil::IsZero(captureErrorAt.load())) {
      b = 0.8;
    } else {
      // Half the interval in seconds, negated and truncated, taken as nanoseconds.
      Duration limit(static_cast<int64_t>(secondsOf(ci) * -0.5));
      b = unaligned < limit ? 0.8 : 0.45;
    }
    if ((1.0 - b) >= secondsOf(r) / secondsOf(ci) && r < 1h) {
      wait = r;
      fallback = true;
    }
  }

  const Duration waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wait);  // toward zero
  std::string text = tutil::Sprintf(
      "Next frm, TS: %s, Wait: %s, R: %.2f, %s%sCI: %s, Ch: %s", tutil::FormatRFC3339(tutil::Add(now, wait)), waitMs,
      secondsOf(wait) / secondsOf(ci), fallback ? "FB, " : "",
      offset != Duration::zero() ? tutil::Sprintf("BO: %s, ", offset) : std::string(), ci, cameraChannelLabel());
  return {wait, std::move(text)};
}

NextFrameWait SourceSinkLifetimeState::NextFrameIn() { return withStagger(NextFrameInNoAdjustment()); }

NextFrameWait SourceSinkLifetimeState::NextFrameInAfter(Time lastFrame) { return withStagger(nextFrameFrom(lastFrame)); }

Duration StaggerOf(int index, int count, Duration interval) {
  if (index < 1) return Duration::zero();
  // A second apart while the last channel stays within 40 % of the interval, else closer: a frame
  // due so late that the schedule takes it for overdue waits for the next moment when that is
  // within 55 % of an interval (0.45 of the interval late), and one taken more than half an
  // interval late counts for the next moment; either way the channel would skip every other slot.
  const int64_t n = std::max(count, index + 1);
  const Duration spread = interval * 2 / 5;
  const Duration step = Duration(1s) * (n - 1) < spread ? Duration(1s) : spread / n;
  return step * index;
}

NextFrameWait SourceSinkLifetimeState::withStagger(NextFrameWait r) {
  const Duration stagger = StaggerOf(sameSourceIndex.load(), sameSourceCount.load(), EffectiveCaptureInterval());
  if (r.wait >= Duration::zero() && stagger > Duration::zero())
    r.wait = r.wait > tutil::kMaxDuration - stagger ? tutil::kMaxDuration : r.wait + stagger;
  return r;
}

GlobalFrameWait NextGlobalFrameInList(const SourceSinkList& channels, const SourceSinkLifetimeState& channel) {
  // Channels are told apart by the identity of their stored camera identifier: the same stored
  // record (or two records without an identifier) means the same channel.
  CameraConfigPtr mine = channel.camera.load();
  const std::string* myID = (mine && mine->ConfigID) ? &*mine->ConfigID : nullptr;
  GlobalFrameWait out;
  for (const SourceSinkPtr& other : channels) {
    if (!other || !other->isRunning.load()) continue;
    CameraConfigPtr cam = other->camera.load();
    const std::string* id = (cam && cam->ConfigID) ? &*cam->ConfigID : nullptr;
    if (id == myID) continue;
    out.wait = other->NextFrameIn().wait;
    out.found = true;
  }
  return out;
}

GlobalFrameWait NextGlobalFrameIn(DeviceLifetimeState& driver, const SourceSinkLifetimeState& channel) {
  auto list = driver.channels.List();
  if (!list) return {};
  return NextGlobalFrameInList(*list, channel);
}

}  // namespace zddriver
