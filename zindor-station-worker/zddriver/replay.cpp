#include "zddriver/replay.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "capture/file_search.hpp"
#include "tutil/duration.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/syserr.hpp"
#include "tutil/task.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/storage.hpp"
#include "zddriver/upload.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

using namespace std::chrono_literals;

namespace {

constexpr int kMaxFramesPerRun = 6;
constexpr tutil::Duration kFramePause = 8s;
constexpr size_t kMinFrameBytes = 1024;
constexpr size_t kMaxFrameBytes = 20u * 1024u * 1024u;

struct ClearRunningOnExit {
  SourceSinkLifetimeState& ch;
  ~ClearRunningOnExit() {
    std::lock_guard lk(ch.validateingBufferedContentLock);
    ch.validateingBufferedContent = false;
  }
};

// A buffered frame that the replay will never send stays the newest and would end every later
// run at the same point, so it is moved aside (into the channel's quarantine folder, where
// freeSpace finds it first) and the older frames go on. True when moved; reported once, since the
// file leaves the buffer.
bool moveAside(SourceSinkLifetimeState& channel, const std::string& path, const std::string& ch) {
  auto qdir = ChannelQuarantineDir(channel);
  if (!qdir) return false;
  if (auto st = tutil::MkdirAll(*qdir, 0777); !st) {
    tutil::Logf("Error moving buf frm aside, %s, Err: %s, Ch: %s", path, st.error().What(), ch);
    return false;
  }
  const std::string dest = tutil::JoinPath(*qdir, tutil::BaseName(path));
  if (::rename(path.c_str(), dest.c_str()) != 0) {
    tutil::Logf("Error moving buf frm aside, %s, Err: %s, Ch: %s", path, tutil::SysError("rename", path, errno).What(),
                ch);
    return false;
  }
  tutil::Logf("Buf frm moved aside, %s, Ch: %s", dest, ch);
  return true;
}

// True when the buffer is due for a look: always at first, then 2 min after a look that found it
// empty and 1 min after one that found frames.
bool lookDue(const SourceSinkLifetimeState& channel) {
  const tutil::Time testedAt = channel.hasBufferedContentTestedAt.load();
  if (tutil::IsZero(testedAt)) return true;
  const tutil::Duration since = Device_TimeSince(testedAt);
  return channel.hasBufferedContent.load() ? since >= 1min : since >= 2min;
}

}  // namespace

void startBufferedContentValidation(const SourceSinkPtr& channel) {
  // Called after every turn of the channel, and seldom due: no task (a thread) for nothing.
  if (!channel || !lookDue(*channel)) return;
  {
    std::lock_guard lk(channel->validateingBufferedContentLock);
    if (channel->validateingBufferedContent) return;
    channel->validateingBufferedContent = true;
  }
  // The task keeps the record alive while it runs.
  tutil::StartTask("replay", [channel] { validateBufferedContent(*channel); }).detach();
}

void validateBufferedContent(SourceSinkLifetimeState& channel) {
  ClearRunningOnExit clear{channel};
  DeviceLifetimeState* dev = channel.state;
  if (!dev) return;

  if (!lookDue(channel)) return;
  channel.hasBufferedContentTestedAt.store(Device_GetNowTimeUTC());
  channel.hasBufferedContent.store(false);
  int count = 0;

  while (dev->HasZSConn()) {
    CameraConfigPtr cam = channel.camera.load();
    if (!cam || !cam->ContentConfig || !cam->Channel) return;
    const std::string ch = *cam->Channel;
    auto dir = ChannelBufferDir(channel);
    if (!dir) return;
    auto found = capture::filePathFindMostRecent(*dir);
    if (!found) {
      tutil::Logf("Error enum buf, Err: %s, Ch: %s", found.error().What(), ch);
      return;
    }
    if (!found->path) return;
    const std::string path = *found->path;
    channel.hasBufferedContent.store(true);

    if (!channel.feedID.load()) {
      tutil::Logf("Has buf frms, no feed, Ch: %s, %s", ch, *dir);
      return;
    }
    auto data = tutil::ReadFile(path);
    if (!data) {
      tutil::Logf("Error read buf frm, %s, Err: %s, Ch: %s", path, data.error().What(), ch);
      if (moveAside(channel, path, ch)) continue;
      return;
    }
    if (data->size() < kMinFrameBytes || data->size() > kMaxFrameBytes) {
      if (data->empty()) (void)tutil::RemoveFile(path);
      tutil::Logf("Error size buf frm, Size: %d, %s, Ch: %s", static_cast<int64_t>(data->size()), path, ch);
      if (!data->empty() && moveAside(channel, path, ch)) continue;
      return;
    }
    auto frameTime = tutil::ParseTimestampFromOurFile(path);
    if (!frameTime) {
      tutil::Logf("Error get buf frm timestamp, %s, Err: %s, Ch: %s", path, frameTime.error().What(), ch);
      if (moveAside(channel, path, ch)) continue;
      return;
    }
    const std::string timeText = tutil::FormatTimeLong(*frameTime);
    UploadResult up = uploadPayload(channel, *data, *frameTime, UploadAs::HistoricalFeedFrame);
    if (up.error) {
      tutil::Logf("Error up buf frm, %s, %s, Err: %s, Ch: %s", path, timeText, up.error->What(), ch);
      return;
    }
    if (up.accepted) {
      tutil::Logf("Up buf frm, accepted, %s, %s, Ch: %s", path, timeText, ch);
    } else {
      tutil::Logf("Up buf frm, not accepted, %s, %s, Ch: %s", path, timeText, ch);
    }
    if (auto st = tutil::RemoveFile(path); !st) {
      tutil::Logf("Error del buf frm, %s, %s, Err: %s, Ch: %s", path, timeText, st.error().What(), ch);
      return;
    }
    count++;
    if (count >= kMaxFramesPerRun) return;
    if (!waitUsingCtx(dev->StopSignal(), kFramePause)) return;  // the driver stops
  }
}

}  // namespace zddriver
