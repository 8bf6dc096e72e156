// Image sources that read files: the newest JPEG of a directory (or one fixed file), and the
// request/response exchange with a companion process through "<data>/tmp/request.config" and the
// image file "<data>/tmp/<channel>".
#pragma once

#include <optional>
#include <string>

#include "capture/capture_result.hpp"
#include "tutil/time.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace capture {

struct CaptureChannel;  // capture/channel.hpp

// The request file's record (keys in this order; absent values are left out).
struct RequestConfig {
  std::optional<std::string> version;
  std::optional<std::string> channel;
  std::optional<std::string> captureInterval;  // ISO 8601 duration
  std::optional<zindorapisv2::PTZConfig> ptzConfig;
  std::optional<std::string> responseStatus;
  std::optional<tutil::Time> requestedAt;
};

constexpr auto JsonFields(std::type_identity<RequestConfig>) {
  using zindorapisv2::JField;
  return std::tuple{JField("version", &RequestConfig::version),
                    JField("channel", &RequestConfig::channel),
                    JField("captureInterval", &RequestConfig::captureInterval),
                    JField("ptzConfig", &RequestConfig::ptzConfig),
                    JField("responseStatus", &RequestConfig::responseStatus),
                    JField("requestedAt", &RequestConfig::requestedAt)};
}

// The modification time of the file that the FileSystem or FileRequest source delivered last
// (one value for both sources and all channels; zero at start).
tutil::Time LastFileSystemModTime();
void SetLastFileSystemModTime(tutil::Time t);

// The "FileSystem" source: FileSystem_Path names a directory (its newest ".jpg" file, searched
// recursively) or one file. A file already delivered fails with "File not modified".
CaptureResult getImage_FileSystem(const std::optional<std::string>& fileSystemPath);

// Reads one file as the frame (all failures "Ignore").
CaptureResult GetImageFromFile(const std::string& path);

// Reads and decodes a request file; never fails (problems are logged, the fields that decoded
// are returned).
RequestConfig readRequestConfig(const std::string& path);

// The request file as written: JSON indented with one tab per level.
std::string EncodeRequestConfig(const RequestConfig& rc);

// Writes the request for the channel's next frame and waits (up to 60 s, checking every second)
// for the companion's answer. Returns the path of the response image file.
tutil::Result<std::string> UpdateRequestFile(CaptureChannel& channel, const std::string& dataDir);

// The "FileRequest" source: UpdateRequestFile, then GetImageFromFile of the answer.
CaptureResult getImage_FileRequest(CaptureChannel& channel, const std::string& dataDir);

}  // namespace capture
