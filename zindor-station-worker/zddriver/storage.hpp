// Local frame files: persist copies and the buffer of frames waiting for upload. Directory
// naming options, the frame file name, the two write operations, the buffering pause while the
// update installer makes room, and the removal of buffered frames to free disk space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_result.hpp"
#include "tutil/time.hpp"
#include "zddriver/device_lifetime_state.hpp"

namespace zindorapisv2 {
struct DeviceCameraContentConfig;
}

namespace zddriver {

// Directory of a frame under baseDir for the naming options (see FrameDirectory in storage.cpp
// for the table). Absent when the options use the feed identifier and that identifier is not a
// safe path element (logged).
std::optional<std::string> FrameDirectory(const std::string& baseDir, const OptText& options,
                                          const OptText& feedIDStable, tutil::Time frameTime);

// How every frame file's name starts.
inline constexpr std::string_view kFrameFilePrefix = "frame_v1_default_";

// "frame_v1_default_" + frame stamp + ext (ext includes its dot; may be empty).
std::string FrameFileName(tutil::Time frameTime, std::string_view ext);

// The buffer root of a channel: BufferDir unless absent or "default", else the device's
// store.BufferContentPath().
std::string BufferRoot(const DeviceLifetimeState& device, const zindorapisv2::DeviceCameraContentConfig* content);
// The persist directory: PersistDir unless absent or "default", else store.PersistContentPath().
std::string PersistRoot(const DeviceLifetimeState& device, const zindorapisv2::DeviceCameraContentConfig& content);
// The buffer directory of the channel (buffer root joined with the channel text). Absent when the
// camera, its content configuration or its channel is missing, or the channel text is not a safe
// path element (logged).
std::optional<std::string> ChannelBufferDir(SourceSinkLifetimeState& channel);
// The folder below a buffer root that holds the quarantine of each channel of that root:
// bufferRoot/".quarantine". Its name starts with ".", so no channel can be called like it.
std::string QuarantineRoot(const std::string& bufferRoot);
// Where the replay moves buffered frames that it will never send (wrong size, unreadable, no time
// in the name): QuarantineRoot/channel, beside the channel's buffer. freeSpace removes these
// first. Absent like ChannelBufferDir.
std::optional<std::string> ChannelQuarantineDir(SourceSinkLifetimeState& channel);

// Writes the frame bytes under baseDir with the naming options. The file appears complete or not
// at all (temporary name, flush, rename). True when written.
bool WritePayloadFromBytes(SourceSinkLifetimeState& channel, std::string_view payload, tutil::Time frameTime,
                           const OptText& options, const std::string& baseDir);
// Places an existing file (a DSLR raw file) under baseDir with the naming options, keeping its
// extension: moved (a cross-device move becomes a copy) or copied. Failures are only logged.
void WritePayloadFromFile(SourceSinkLifetimeState& channel, const std::string& sourcePath, tutil::Time frameTime,
                          const OptText& options, const std::string& baseDir, bool move);

// Removes the temporaries that an atomic write of a frame file (".frame_v1_default_….XXXXXX.tmp")
// leaves below each of frameDirs when the process dies during the write. Only files last modified
// before `before` are taken (an unset time takes all), so a write of this run that is in progress
// is left alone. Each removal is logged. Returns the bytes removed.
int64_t RemoveFrameTemporaries(const std::vector<std::string>& frameDirs, tutil::Time before);
// RemoveFrameTemporaries, and the temporaries of zs.config, zs.requests and the version directive
// beside them.
int64_t RemoveWriteTemporaries(const DeviceLifetimeState& device, const std::vector<std::string>& frameDirs,
                               tutil::Time before);
// The frame temporaries of earlier runs in the buffer and persist folders that the channels name,
// each folder looked at once per run (the first time a configuration names it).
void RemoveFrameTemporariesOfNewFolders(DeviceLifetimeState& device, const SourceSinkList& list);

// False for 2 + update-check-interval minutes after freeSpace started.
bool canBuffer(DeviceLifetimeState& device);
// Frees need bytes of the buffers, in this order, and stops as soon as enough is freed:
//   1. the write temporaries of earlier runs (below every buffer root, and beside zs.config);
//   2. the quarantines of every buffer root (frames the replay will never send), all of them;
//   3. the buffers of channels no longer configured, in the device's own buffer folder (only
//      frame files, oldest first; a folder that holds a persist folder is left alone);
//   4. random buffered frames of the configured channels, until three picks in a row found none.
// Starts the buffering pause (canBuffer).
void freeSpace(DeviceLifetimeState& device, int64_t need);

// What the buffer leaves free on its file system: a buffered frame is written only after room
// was made for it and this much besides (the station file, the logs and an update need it).
inline constexpr int64_t kBufferFreeReserve = 16 * 1024 * 1024;
// Writes a frame into the channel's buffer (naming "DirNameFeedId"). When the buffer's file
// system would keep less than kBufferFreeReserve free, room is made first in freeSpace's order,
// without the buffering pause. True when written.
bool BufferFrame(SourceSinkLifetimeState& channel, std::string_view payload, tutil::Time frameTime);

}  // namespace zddriver
