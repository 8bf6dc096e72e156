#include "zddriver/live_upload.hpp"

#include <string_view>

#include "tutil/task.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/frame_delivery.hpp"

namespace zddriver {

namespace {

std::string_view asText(const capture::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The upload task: sends the frame; when the loop has gone on meanwhile, settles the frame itself.
// Frees the channel's upload slot (when the task settles) and fires done on every way out.
void runLiveUpload(const SourceSinkPtr& channel, const std::shared_ptr<LiveUpload>& job) {
  struct Done {
    const std::shared_ptr<LiveUpload>& job;
    ~Done() { job->done->Fire(); }
  } fire{job};
  job->result = uploadPayload(*channel, asText(*job->payload), job->capturedAt, job->uploadAs);
  job->took = tutil::Since(job->startedAt);
  int underWay = LiveUpload::kUnderWay;
  if (job->claim.compare_exchange_strong(underWay, LiveUpload::kEnded)) return;  // the loop settles it
  settleLateUpload(*channel, *job);
  if (channel->liveUpload.load() == job) channel->liveUpload.store(nullptr);
}

}  // namespace

LiveOutcome sendLive(const SourceSinkPtr& channel, FramePayload payload, tutil::Time capturedAt, UploadAs uploadAs,
                     tutil::Duration slot) {
  if (slot < tutil::Duration::zero()) slot = tutil::Duration::zero();
  const tutil::MonoTime slotAt = tutil::Add(tutil::MonoNow(), slot);
  if (std::shared_ptr<LiveUpload> earlier = channel->liveUpload.load()) {
    (void)tutil::GetClock().WaitForTask(slot, earlier->done.get());
    if (channel->liveUpload.load()) return {LiveOutcome::Busy, {}, {}};
  }
  auto job = std::make_shared<LiveUpload>();
  job->payload = std::move(payload);
  job->capturedAt = capturedAt;
  job->uploadAs = uploadAs;
  job->startedAt = tutil::MonoNow();
  channel->liveUpload.store(job);
  tutil::StartTask("upload", [channel, job] { runLiveUpload(channel, job); }).detach();

  (void)tutil::GetClock().WaitForTask(tutil::Sub(slotAt, tutil::MonoNow()), job->done.get());
  int underWay = LiveUpload::kUnderWay;
  if (job->claim.compare_exchange_strong(underWay, LiveUpload::kLeftToTask)) return {LiveOutcome::LeftToTask, {}, {}};
  channel->liveUpload.store(nullptr);
  return {LiveOutcome::Ended, job->result, job->took};
}

}  // namespace zddriver
