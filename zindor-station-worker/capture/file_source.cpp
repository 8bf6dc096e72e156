#include "capture/file_source.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "capture/capture_state.hpp"
#include "capture/channel.hpp"
#include "capture/file_search.hpp"
#include "tutil/clock.hpp"
#include "tutil/duration.hpp"
#include "tutil/excerpt.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"

namespace capture {

namespace {

constexpr auto kResponseWait = std::chrono::seconds(60);
constexpr auto kResponsePoll = std::chrono::seconds(1);
constexpr auto kRestMinimum = std::chrono::seconds(30);
constexpr auto kOtherChannelMargin = std::chrono::seconds(10);

CaptureResult Ignore(tutil::Error e) { return CaptureResult::Failure(SourceError::Ignore, std::move(e)); }

tutil::Error Errno(const std::string& op, const std::string& path, int err) {
  return tutil::Error(op + " " + path + ": " + std::strerror(err));
}

// Reads the file as a frame when it is not the one delivered last for the channel. The file
// counts as delivered only once it has been read: a failed read leaves it to be tried again.
CaptureResult DeliverFile(const std::string& path, tutil::Time modTime, CaptureChannel& channel) {
  tutil::Time last = channel.lastFileModTime.load();
  if (!tutil::IsZero(last) && last == modTime) return Ignore(tutil::Error("File not modified"));
  auto data = tutil::ReadFile(path);
  if (!data) return Ignore(data.error());
  channel.lastFileModTime.store(modTime);
  return CaptureResult::Success(ToBytes(*data));
}

// Re-indents compact JSON with one tab per level ("key": value), leaving "{}" and "[]" as they are.
std::string IndentJSON(const std::string& in) {
  // Expects input without whitespace between tokens, as empty pairs are recognised by looking at
  // the very next byte. Example: {"a":[],"b":1} gives four lines: the brace, "a": [], and "b": 1
  // each behind one tab, and the closing brace.
  std::string out;
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth), '\t');
  };
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (inString) {
      out += c;
      // Copies a backslash and the byte after it together, so that an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < in.size()) out += in[++i];
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          depth++;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the bracket lines up with the line that opened it.
        // Empty pairs were consumed whole above and do not reach this case, which keeps depth
        // balanced.
        depth--;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ChannelOf(const CameraConfigPtr& cam) {
  return cam && cam->Channel ? *cam->Channel : std::string();
}

}  // namespace

CaptureResult getImage_FileSystem(const std::optional<std::string>& fileSystemPath, CaptureChannel& channel) {
  if (!fileSystemPath) return Ignore(tutil::Error("Missing file system path"));
  const std::string& path = *fileSystemPath;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Ignore(Errno("stat", path, errno));
  std::string file;
  tutil::Time modTime;
  if (S_ISDIR(st.st_mode)) {
    auto found = filePathFindMostRecent(path);
    if (!found) return Ignore(found.error());
    if (!found->path) return Ignore(tutil::Error("No file found"));
    file = *found->path;
    modTime = found->modTime;
    tutil::Logln("Found file ", file, modTime);
  } else {
    file = path;
    modTime = tutil::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    tutil::Logln("Using file ", file, modTime);
  }
  return DeliverFile(file, modTime, channel);
}

CaptureResult GetImageFromFile(const std::string& path, CaptureChannel& channel) {
  if (path.empty()) return Ignore(tutil::Error("Missing file system path"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Ignore(Errno("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Ignore(tutil::Error("Dir not supported"));
  tutil::Time modTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return DeliverFile(path, modTime, channel);
}

RequestConfig readRequestConfig(const std::string& path) {
  RequestConfig rc;
  auto text = tutil::ReadFile(path);
  if (!text) {
    tutil::LogWarnf("Missing %s, %s", path, text.error());
    return rc;
  }
  auto st = zindorapisv2::DecodeJSONInto(*text, rc);
  if (!st) tutil::LogErrorf("Error parsing %s, %s, value: %s", path, st.error(), tutil::Excerpt(*text));
  return rc;
}

std::string EncodeRequestConfig(const RequestConfig& rc) { return IndentJSON(zindorapisv2::EncodeJSON(rc)); }

tutil::Result<std::string> UpdateRequestFile(CaptureChannel& channel, const std::string& dataDir) {
  auto cam = channel.camera.load();
  const std::string ch = ChannelOf(cam);
  if (!tutil::IsSafePathComponent(ch)) {
    tutil::LogErrorf("Refusing channel name as a file name, Ch: %q", ch);
    return tutil::Fail("invalid channel name for the response image file");
  }
  const std::string requestPath = dataDir + "/tmp/request.config";
  const std::string imagePath = dataDir + "/tmp/" + ch;
  const tutil::Duration interval = channel.CaptureInterval();

  RequestConfig rc;
  rc.channel = ch;
  rc.captureInterval = tutil::FormatIsoDuration(interval);
  rc.responseStatus = "Unknown";
  rc.requestedAt = tutil::Now();

  zindorapisv2::PTZConfig ptz;
  if (cam && cam->SourceConfig && cam->SourceConfig->PTZConfig) ptz = *cam->SourceConfig->PTZConfig;
  if (ptz.Location && (ptz.Mode == "Wait" || ptz.Mode == "Override") && ptz.Location->starts_with("zr_feed")) {
    const auto* feeds = cam && cam->CaptureConfig && cam->CaptureConfig->FeedAttachments ? &*cam->CaptureConfig->FeedAttachments : nullptr;
    if (feeds != nullptr && !feeds->empty()) {
      ptz.Location = "zr_feed_" + feeds->front().FeedID.value_or("");
    } else {
      tutil::Logf("PTZ, no feed, Ch: %s", ch);
      ptz.Location.reset();
    }
  }
  if (ptz.RestLocation) {
    const int failures = GetCaptureState().captureFailureCount.load();
    bool keep = (failures == 0 || failures >= cameraResetThreshold) && interval > kRestMinimum;
    tutil::Duration otherWait{0};
    tutil::Duration otherPlusMargin = kOtherChannelMargin;
    if (keep) {
      const OtherChannelWait other = channel.NextOtherChannelFrame();
      otherWait = other.wait;
      otherPlusMargin = other.wait + kOtherChannelMargin;
      keep = !other.found || otherPlusMargin > kRestMinimum;
    }
    if (keep) {
      tutil::Logf("PTZ rest, Int: %s, RestLoc: %s, Ch: %s", otherWait, *ptz.RestLocation, ch);
    } else {
      tutil::Logf("PTZ rest removed, RestLoc: %s, %d, %d, %s, %s, Ch: %s", *ptz.RestLocation, cameraResetThreshold, failures,
                  interval, otherPlusMargin, ch);
      ptz.RestLocation.reset();
    }
  }
  rc.ptzConfig = ptz;

  const std::string body = EncodeRequestConfig(rc);
  (void)tutil::MkdirAll(dataDir + "/tmp");
  std::error_code ec;
  auto written = tutil::WriteFile(requestPath, body, 0644);
  // The answering program reads the file: 0644 whatever the process mask or an earlier file's mode.
  ::chmod(requestPath.c_str(), 0644);
  if (!written) tutil::LogErrorf("Error writing %s, %s, Ch: %s", requestPath, written.error(), ch);
  std::filesystem::remove(imagePath, ec);

  const tutil::StopSignalPtr stop = channel.CaptureStop();
  const tutil::MonoTime start = tutil::MonoNow();
  while (true) {
    struct stat st {};
    if (::stat(imagePath.c_str(), &st) == 0) {
      tutil::Logf("Got response, Newfile: %s, Ch: %s", imagePath, ch);
      return imagePath;
    }
    RequestConfig answer = readRequestConfig(requestPath);
    if (answer.responseStatus && answer.responseStatus->empty()) {
      tutil::Logf("Got response, Status: %s, Ch: %s", *answer.responseStatus, ch);
      return imagePath;
    }
    tutil::Logf("Wait on image file, Ch: %s", ch);
    if (tutil::Since(start) >= kResponseWait) break;
    if (!tutil::WaitFor(kResponsePoll, stop)) break;
  }
  return tutil::Fail(tutil::Sprintf("Timeout sourcing image, %s, Ch: %s", imagePath, ch));
}

CaptureResult getImage_FileRequest(CaptureChannel& channel, const std::string& dataDir) {
  // A channel name that cannot be a file name is a configuration error, not a camera failure.
  if (!tutil::IsSafePathComponent(ChannelOf(channel.camera.load()))) {
    tutil::LogErrorf("Refusing channel name as a file name, Ch: %q", ChannelOf(channel.camera.load()));
    return Ignore(tutil::Error("invalid channel name for the response image file"));
  }
  auto imagePath = UpdateRequestFile(channel, dataDir);
  if (!imagePath) return CaptureResult::Failure(SourceError::General, imagePath.error());
  return GetImageFromFile(*imagePath, channel);
}

}  // namespace capture
