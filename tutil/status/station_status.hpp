// The station's state as the worker keeps it for `--status` (both programs show it): who runs,
// whether the device is paired, the last ping, each channel's last frame, the buffer, the tunnel,
// an update under way and the last error. The worker writes it as JSON (StatusSnapshotJSON);
// `--status` reads it back and prints it as "Key: value" lines or as one JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tutil/time.hpp"

namespace tutil {

struct ChannelStatus {
  std::string channel;     // the camera's Channel
  std::string sourceType;  // its SourceType ("Callback", "Webcam", ...)
  std::string feedId;      // the feed it is attached to (empty: none)
  Time lastFrameAt;        // capture time of the last frame (zero: none yet)
  int64_t lastFrameBytes = 0;
  std::string lastFrameFate;  // "uploaded", "buffered (...)", "not kept (...)", "rejected by the feed"
  Time failingSince;          // first of the captures failing now (zero: the last one worked)
  std::string captureError;   // why the last capture failed
};

struct StationStatus {
  // The worker.
  int64_t pid = 0;
  std::string state;  // "starting", "running", "stopping", "stopped"
  std::optional<int> exitCode;  // once stopped
  std::string version;
  std::string packageName;
  std::string dataDir;  // canonical
  Time startedAt;
  Time writtenAt;
  // The device and the service.
  bool paired = false;
  std::string deviceId;
  std::string pairURL;  // while waiting for the owner to pair it
  std::string service;  // the API base URL
  bool connected = false;  // the last exchange with the service got an answer
  Time lastContactAt;      // that exchange
  Time lastPingAt;         // the last answered ping (or provisioning query)
  std::string pingError;   // why the last exchange failed (empty: it did not)
  std::vector<ChannelStatus> channels;
  // Frames waiting in the buffer for the service.
  int64_t bufferFrames = 0;
  int64_t bufferBytes = 0;
  // Remote access.
  std::string tunnel;  // "off", "connecting", "connected"
  Time tunnelSince;
  int64_t tunnelClients = 0;
  // Self-update.
  std::string updateVersion;  // offered or being installed (empty: none)
  std::string updateState;    // "offered", "downloading", "installed"
  int64_t updateBytes = 0;    // downloaded so far
  int64_t updateTotal = -1;   // announced size (-1: unknown)
  Time lastUpdateCheckAt;
  // The last line logged as an error.
  Time lastErrorAt;
  std::string lastError;
};

nlohmann::json StatusToJSON(const StationStatus& s);
// Missing or mistyped members keep their defaults; none when the text is not a JSON object.
std::optional<StationStatus> StatusFromJSON(std::string_view text);

// The "Key: value" lines of --status (each ending in a line break); ages are taken at now.
// running: whether the worker still runs (the snapshot of a worker that ended is shown as its last
// known state).
std::string StatusText(const StationStatus& s, bool running, Time now);

}  // namespace tutil
