#include "zddriver/storage.hpp"

#include <cerrno>
#include <cstdio>

#include "capture/file_search.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/syserr.hpp"
#include "tutil/timefmt.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

namespace {

// Absent text contains nothing, so callers need no separate check before asking for a keyword.
bool contains(const OptText& text, std::string_view word) {
  return text && text->find(word) != std::string::npos;
}

// Zero padding (7 becomes "07") makes month and day folders sort by name in date order.
std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string four(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

}  // namespace

// Naming options, first keyword found (as a substring) wins:
//   absent or "DirNameYearMonthDay" -> base/YYYY/MM/DD
//   "DirNameNone"                   -> base
//   "DirNameYearMonth"              -> base/YYYY/MM
//   "DirNameYear"                   -> base/YYYY
//   "DirNameFeedIdYearMonthDay"     -> base/feed/YYYY/MM/DD   (feed id present)
//   "DirNameFeedIdYearMonth"        -> base/feed/YYYY/MM
//   "DirNameFeedIdYear"             -> base/feed/YYYY
//   "DirNameFeedId"                 -> base/feed
//   anything else                   -> base/YYYY/MM/DD
std::optional<std::string> FrameDirectory(const std::string& baseDir, const OptText& options,
                                          const OptText& feedIDStable, tutil::Time frameTime) {
  tutil::CivilTime c = tutil::ToCivilUTC(frameTime);
  const std::string y = four(c.year), m = two(c.month), d = two(c.day);
  if (!options || contains(options, "DirNameYearMonthDay")) return tutil::JoinPath(baseDir, y, m, d);
  if (contains(options, "DirNameNone")) return tutil::CleanPath(baseDir);
  if (contains(options, "DirNameYearMonth")) return tutil::JoinPath(baseDir, y, m);
  if (contains(options, "DirNameYear")) return tutil::JoinPath(baseDir, y);
  const bool feedRow = contains(options, "DirNameFeedId");
  if (feedRow && feedIDStable) {
    if (!tutil::IsSafePathComponent(*feedIDStable)) {
      tutil::LogErrorf("Error unsafe feed id for frame dir, refused, Dir: %s", baseDir);
      return std::nullopt;
    }
    const std::string& f = *feedIDStable;
    if (contains(options, "DirNameFeedIdYearMonthDay")) return tutil::JoinPath(baseDir, f, y, m, d);
    if (contains(options, "DirNameFeedIdYearMonth")) return tutil::JoinPath(baseDir, f, y, m);
    if (contains(options, "DirNameFeedIdYear")) return tutil::JoinPath(baseDir, f, y);
    return tutil::JoinPath(baseDir, f);
  }
  return tutil::JoinPath(baseDir, y, m, d);
}

std::string FrameFileName(tutil::Time frameTime, std::string_view ext) {
  std::string name(kFrameFilePrefix);
  name += tutil::FormatFrameStamp(frameTime);
  name += ext;
  return name;
}

std::string BufferRoot(const DeviceLifetimeState& device, const zindorapisv2::DeviceCameraContentConfig* content) {
  if (content && content->BufferDir && *content->BufferDir != "default") return *content->BufferDir;
  return device.store.BufferContentPath();
}

std::string PersistRoot(const DeviceLifetimeState& device, const zindorapisv2::DeviceCameraContentConfig& content) {
  if (content.PersistDir && *content.PersistDir != "default") return *content.PersistDir;
  return device.store.PersistContentPath();
}

std::optional<std::string> ChannelBufferDir(SourceSinkLifetimeState& channel) {
  CameraConfigPtr cam = channel.camera.load();
  if (!channel.state || !cam || !cam->ContentConfig || !cam->Channel) return std::nullopt;
  if (!tutil::IsSafePathComponent(*cam->Channel)) {
    tutil::LogErrorf("Error unsafe channel name for buffer dir, refused, Ch: %s", *cam->Channel);
    return std::nullopt;
  }
  return tutil::JoinPath(BufferRoot(*channel.state, &*cam->ContentConfig), *cam->Channel);
}

std::string QuarantineRoot(const std::string& bufferRoot) { return tutil::JoinPath(bufferRoot, ".quarantine"); }

std::optional<std::string> ChannelQuarantineDir(SourceSinkLifetimeState& channel) {
  CameraConfigPtr cam = channel.camera.load();
  if (!channel.state || !cam || !cam->ContentConfig || !cam->Channel || !tutil::IsSafePathComponent(*cam->Channel))
    return std::nullopt;
  return tutil::JoinPath(QuarantineRoot(BufferRoot(*channel.state, &*cam->ContentConfig)), *cam->Channel);
}

bool WritePayloadFromBytes(SourceSinkLifetimeState& channel, std::string_view payload, tutil::Time frameTime,
                           const OptText& options, const std::string& baseDir) {
  auto dir = FrameDirectory(baseDir, options, channel.feedID_Stable.load(), frameTime);
  if (!dir) return false;
  if (auto st = tutil::MkdirAll(*dir, 0777); !st) {
    tutil::LogErrorf("Error creating dir, %s, Err: %s", *dir, st.error().What());
  }
  const std::string path = tutil::JoinPath(*dir, FrameFileName(frameTime, ".jpg"));
  // The bytes go to a temporary name first and are renamed into place once on stable storage, so
  // a crash or a full disk never leaves a truncated frame behind under the frame's name.
  if (auto st = tutil::WriteFileAtomic(path, payload, 0644); !st) {
    // The write removed its own temporary; a file at path is an earlier complete frame of the
    // same name, which a full disk is no reason to delete.
    tutil::LogErrorf("Error wrt frame, %s, Err: %s", path, st.error().What());
    return false;
  }
  return true;
}

void WritePayloadFromFile(SourceSinkLifetimeState& channel, const std::string& sourcePath, tutil::Time frameTime,
                          const OptText& options, const std::string& baseDir, bool move) {
  auto dir = FrameDirectory(baseDir, options, channel.feedID_Stable.load(), frameTime);
  if (!dir) return;
  if (auto st = tutil::MkdirAll(*dir, 0777); !st) {
    tutil::LogErrorf("Error creating dir, write payload, %s, Err: %s", *dir, st.error().What());
  }
  const std::string dest = tutil::JoinPath(*dir, FrameFileName(frameTime, capture::PathExt(sourcePath)));
  if (move) {
    if (::rename(sourcePath.c_str(), dest.c_str()) == 0) {
      // A move between folders: both keep it across a power cut.
      (void)tutil::FsyncDir(*dir);
      (void)tutil::FsyncDir(tutil::DirName(sourcePath));
      return;
    }
    const tutil::Error err = tutil::SysError("rename", sourcePath + " " + dest, errno);
    // Only a move to another file system falls back to a copy.
    if (!err.Is(std::errc::cross_device_link)) {
      tutil::LogErrorf("Error moving frame, %s->%s, %s", sourcePath, dest, err.What());
      return;
    }
    if (auto st = tutil::CopyFileContents(sourcePath, dest); !st) {
      tutil::LogErrorf("Error copy frame after move, %s->%s, %s", sourcePath, dest, st.error().What());
    }
    return;
  }
  if (auto st = tutil::CopyFileContents(sourcePath, dest); !st) {
    tutil::LogErrorf("Error copy frame, %s->%s, %s", sourcePath, dest, st.error().What());
  }
}

}  // namespace zddriver
