#include "zddriver/replay.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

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

// The run returns right after the sixth answered frame, so a full run holds five pauses, 40 s in
// all.
constexpr int kMaxFramesPerRun = 6;
constexpr tutil::Duration kFramePause = 8s;
constexpr size_t kMinFrameBytes = 1024;
// Both limits are inclusive: files from 1024 up to 20971520 bytes are sent.
constexpr size_t kMaxFrameBytes = 20u * 1024u * 1024u;

// Takes the same lock as the check in startBufferedContentValidation, so a new task can start only
// once this run is on its way out.
struct ClearRunningOnExit {
  SourceSinkLifetimeState& ch;
  ~ClearRunningOnExit() {
    std::lock_guard lk(ch.validateingBufferedContentLock);
    ch.validateingBufferedContent = false;
  }
};

// Whether folder `inner` is `outer` or lies below it, links resolved.
bool isWithin(const std::string& inner, const std::string& outer) {
  std::error_code e1, e2;
  const std::filesystem::path in = std::filesystem::canonical(inner, e1);
  const std::filesystem::path out = std::filesystem::canonical(outer, e2);
  if (e1 || e2) return false;
  auto [o, i] = std::mismatch(out.begin(), out.end(), in.begin(), in.end());
  return o == out.end();
}

// The rename of renameWithoutReplacing, before the syncs.
tutil::Result<std::string> renameNoReplace(const std::string& path, const std::string& folder) {
  const std::string base = tutil::BaseName(path);
  const std::string ext = tutil::Extension(base);
  const std::string stem = base.substr(0, base.size() - ext.size());
  for (int n = 0; n < 1000; n++) {
    const std::string dest = tutil::JoinPath(folder, n == 0 ? base : stem + "." + std::to_string(n) + ext);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return dest;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return tutil::Fail(tutil::SysError("rename", path, errno));
    // A file system without the no-replace rename: only this channel's replay moves files into its
    // quarantine, so a name seen free stays free until the rename.
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), dest.c_str()) != 0) return tutil::Fail(tutil::SysError("rename", path, errno));
    return dest;
  }
  return tutil::Fail(tutil::SysError("rename", path, EEXIST));
}

// Moves the file into folder under its own name, or, when the folder holds that name already,
// under "<name>.<n><extension>": an earlier file of the same name is never replaced. Both folders
// are synced afterwards. The new path.
tutil::Result<std::string> renameWithoutReplacing(const std::string& path, const std::string& folder) {
  auto moved = renameNoReplace(path, folder);
  if (moved) {
    (void)tutil::FsyncDir(folder);
    (void)tutil::FsyncDir(tutil::DirName(path));
  }
  return moved;
}

// A buffered frame that the replay will never send stays the newest and would end every later
// run at the same point, so it is moved aside (into the channel's quarantine folder, where
// freeSpace finds it first) and the older frames go on. True when moved; reported once, since the
// file leaves the buffer.
bool moveAside(SourceSinkLifetimeState& channel, const std::string& bufferDir, const std::string& path,
               const std::string& ch) {
  auto qdir = ChannelQuarantineDir(channel);
  if (!qdir) return false;
  if (auto st = tutil::MkdirAll(*qdir, 0777); !st) {
    tutil::LogErrorf("Error moving buf frm aside, %s, Err: %s, Ch: %s", path, st.error().What(), ch);
    return false;
  }
  // A quarantine that lies inside the buffer (a link, an odd buffer folder) cannot take a frame
  // out of it: the frame would be found again at once. The run ends here instead.
  if (isWithin(*qdir, bufferDir) || isWithin(tutil::DirName(path), *qdir)) {
    tutil::LogErrorf("Error moving buf frm aside, %s, Err: %s, Ch: %s", path,
                "the quarantine " + *qdir + " lies inside the buffer " + bufferDir, ch);
    return false;
  }
  auto dest = renameWithoutReplacing(path, *qdir);
  if (!dest) {
    tutil::LogErrorf("Error moving buf frm aside, %s, Err: %s, Ch: %s", path, dest.error().What(), ch);
    return false;
  }
  tutil::LogWarnf("Buf frm moved aside, %s, Ch: %s", *dest, ch);
  return true;
}

// True when the buffer is due for a look: always at first, then 2 min after a look that found it
// empty and 1 min after one that found frames.
bool lookDue(const SourceSinkLifetimeState& channel) {
  const tutil::MonoTime testedAt = channel.hasBufferedContentTestedAt.load();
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
  channel.hasBufferedContentTestedAt.store(Device_GetNowMono());
  channel.hasBufferedContent.store(false);
  int count = 0;

  while (dev->conn.Reached()) {
    CameraConfigPtr cam = channel.camera.load();
    if (!cam || !cam->ContentConfig || !cam->Channel) return;
    const std::string ch = *cam->Channel;
    auto dir = ChannelBufferDir(channel);
    if (!dir) return;
    auto found = capture::filePathFindMostRecent(*dir);
    if (!found) {
      tutil::LogErrorf("Error enum buf, Err: %s, Ch: %s", found.error().What(), ch);
      return;
    }
    if (!found->path) return;
    const std::string path = *found->path;
    channel.hasBufferedContent.store(true);

    if (!channel.feedID.load()) {
      tutil::LogWarnf("Has buf frms, no feed, Ch: %s, %s", ch, *dir);
      return;
    }
    auto data = tutil::ReadFile(path);
    if (!data) {
      tutil::LogErrorf("Error read buf frm, %s, Err: %s, Ch: %s", path, data.error().What(), ch);
      if (moveAside(channel, *dir, path, ch)) continue;
      return;
    }
    if (data->size() < kMinFrameBytes || data->size() > kMaxFrameBytes) {
      if (data->empty()) (void)tutil::RemoveFile(path);
      tutil::LogErrorf("Error size buf frm, Size: %d, %s, Ch: %s", static_cast<int64_t>(data->size()), path, ch);
      if (!data->empty() && moveAside(channel, *dir, path, ch)) continue;
      return;
    }
    auto frameTime = tutil::ParseTimestampFromOurFile(path);
    if (!frameTime) {
      tutil::LogErrorf("Error get buf frm timestamp, %s, Err: %s, Ch: %s", path, frameTime.error().What(), ch);
      if (moveAside(channel, *dir, path, ch)) continue;
      return;
    }
    const std::string timeText = tutil::FormatTimeLong(*frameTime);
    UploadResult up = uploadPayload(channel, *data, *frameTime, UploadAs::HistoricalFeedFrame);
    if (up.error) {
      tutil::LogErrorf("Error up buf frm, %s, %s, Err: %s, Ch: %s", path, timeText, up.error->What(), ch);
      return;
    }
    if (up.accepted) {
      tutil::Logf("Up buf frm, accepted, %s, %s, Ch: %s", path, timeText, ch);
    } else {
      tutil::LogWarnf("Up buf frm, not accepted, %s, %s, Ch: %s", path, timeText, ch);
    }
    if (auto st = tutil::RemoveFile(path); !st) {
      tutil::LogErrorf("Error del buf frm, %s, %s, Err: %s, Ch: %s", path, timeText, st.error().What(), ch);
      return;
    }
    count++;
    if (count >= kMaxFramesPerRun) return;
    if (!waitUsingCtx(dev->StopSignal(), kFramePause)) return;  // the driver stops
  }
}

}  // namespace zddriver
