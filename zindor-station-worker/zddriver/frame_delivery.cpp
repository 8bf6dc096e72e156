#include "zddriver/frame_delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/live_upload.hpp"
#include "zddriver/storage.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

namespace {

std::string_view asText(const capture::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

tutil::Duration ms(tutil::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

// The replay takes the buffer's newest file by modification time. A frame whose upload outlived its
// slot is buffered after frames taken later, so every buffered frame carries its own capture time
// as its modification time: the newest frame is replayed first, whenever it was written.
void stampWithFrameTime(SourceSinkLifetimeState& ch, const std::string& dir, tutil::Time capturedAt) {
  auto frameDir = FrameDirectory(dir, std::string("DirNameFeedId"), ch.feedID_Stable.load(), capturedAt);
  if (!frameDir) return;
  const std::string path = tutil::JoinPath(*frameDir, FrameFileName(capturedAt, ".jpg"));
  const int64_t ns = capturedAt.time_since_epoch().count();
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

void reportFrame(SourceSinkLifetimeState& ch, tutil::Time capturedAt, std::string_view payload, std::string fate) {
  ch.lastFrameReport.store({capturedAt, static_cast<int64_t>(payload.size()), std::move(fate)});
}

bool bufferFeedFrame(SourceSinkLifetimeState& ch, std::string_view payload, tutil::Time capturedAt,
                     const std::string& why) {
  CameraConfigPtr cam = ch.camera.load();
  const std::string chText = ch.cameraChannelLabel();
  const bool bufferOn = cam && cam->ContentConfig && cam->ContentConfig->Buffer.value_or(false);
  if (!bufferOn || !canBuffer(*ch.state)) {
    tutil::LogWarnf("Buf frm, no buf, Ch: %s", chText);
    reportFrame(ch, capturedAt, payload,
                "not kept (" + why + (bufferOn ? "; buffering paused after a full disk)" : "; buffering is off)"));
    return false;
  }
  if (BufferFrame(ch, payload, capturedAt)) {
    if (auto dir = ChannelBufferDir(ch)) stampWithFrameTime(ch, *dir, capturedAt);
    ch.lastBufferedFrameAt.store(Device_GetNowMono());
    tutil::LogWarnf("Buf frm, Ch: %s", chText);
    reportFrame(ch, capturedAt, payload, "buffered (" + why + ")");
  } else {
    tutil::LogErrorf("Buf frm, error, Ch: %s", chText);
    reportFrame(ch, capturedAt, payload, "not kept (" + why + "; the buffer write failed)");
  }
  return true;
}

void uploadAnswered(SourceSinkLifetimeState& ch, UploadAs uploadAs, tutil::Duration took) {
  ch.broadcastErrorAt.store(tutil::MonoTime{});
  ch.AddFrameUploadTimeSample(took);
  if (uploadAs == UploadAs::Preview) {
    tutil::Logf("Up prev frm, FUT: %s, Ch: %s", ms(ch.frameUploadTime.load()), ch.cameraChannelLabel());
  } else {
    tutil::Logf("Up frm, FUT: %s, Ch: %s", ms(ch.frameUploadTime.load()), ch.cameraChannelLabel());
  }
}

void uploadFailed(SourceSinkLifetimeState& ch) {
  if (tutil::IsZero(ch.broadcastErrorAt.load())) ch.broadcastErrorAt.store(Device_GetNowMono());
}

std::string UploadFailedReason(const UploadResult& result) {
  return "upload failed: " + (result.error ? result.error->What() : std::string());
}

void settleLateUpload(SourceSinkLifetimeState& ch, const LiveUpload& job) {
  if (job.uploadAs != UploadAs::FeedFrame) {
    if (!job.result.error) uploadAnswered(ch, job.uploadAs, job.took);
    else uploadFailed(ch);
    return;
  }
  const std::string_view payload = asText(*job.payload);
  if (!job.result.error) {
    uploadAnswered(ch, job.uploadAs, job.took);
    reportFrame(ch, job.capturedAt, payload, job.result.accepted ? "uploaded" : "rejected by the feed");
    return;
  }
  uploadFailed(ch);
  (void)bufferFeedFrame(ch, payload, job.capturedAt, UploadFailedReason(job.result));
}

}  // namespace zddriver
