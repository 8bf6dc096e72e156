#include "tutil/status/station_status.hpp"

#include "tutil/duration.hpp"
#include "tutil/format.hpp"
#include "tutil/json_limit.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {

namespace {

using nlohmann::json;

// Times are RFC 3339 texts; an unset time is left out.
void putTime(json& j, const char* key, Time t) {
  if (!IsZero(t)) j[key] = FormatRFC3339Nano(t);
}
void putText(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void getTime(const json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return;
  if (auto t = ParseRFC3339(it->get<std::string>())) out = *t;
}
void getText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}
void getInt(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
}
void getBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

json ChannelToJSON(const ChannelStatus& c) {
  json j = json::object();
  j["channel"] = c.channel;
  putText(j, "sourceType", c.sourceType);
  putText(j, "feedId", c.feedId);
  putTime(j, "lastFrameAt", c.lastFrameAt);
  if (!IsZero(c.lastFrameAt)) j["lastFrameBytes"] = c.lastFrameBytes;
  putText(j, "lastFrameFate", c.lastFrameFate);
  putTime(j, "failingSince", c.failingSince);
  putText(j, "captureError", c.captureError);
  return j;
}

ChannelStatus ChannelFromJSON(const json& j) {
  ChannelStatus c;
  getText(j, "channel", c.channel);
  getText(j, "sourceType", c.sourceType);
  getText(j, "feedId", c.feedId);
  getTime(j, "lastFrameAt", c.lastFrameAt);
  getInt(j, "lastFrameBytes", c.lastFrameBytes);
  getText(j, "lastFrameFate", c.lastFrameFate);
  getTime(j, "failingSince", c.failingSince);
  getText(j, "captureError", c.captureError);
  return c;
}

// "2026-12-19T03:15:51Z (2m0s ago)"; "never" for an unset time.
std::string WhenText(Time t, Time now) {
  if (IsZero(t)) return "never";
  Duration ago = std::chrono::duration_cast<std::chrono::seconds>(Sub(now, t));
  if (ago < Duration(0)) return FormatRFC3339(t) + " (" + FormatDuration(-ago) + " from now)";
  return FormatRFC3339(t) + " (" + FormatDuration(ago) + " ago)";
}

std::string ChannelText(const ChannelStatus& c, Time now) {
  std::string v;
  if (IsZero(c.lastFrameAt)) {
    v = "no frame yet";
  } else {
    v = "last frame " + WhenText(c.lastFrameAt, now) + ", " + FmtByteBinary(c.lastFrameBytes);
    if (!c.lastFrameFate.empty()) v += ", " + c.lastFrameFate;
  }
  if (!IsZero(c.failingSince)) v += "; capture failing since " + WhenText(c.failingSince, now) + ": " + c.captureError;
  if (!c.sourceType.empty()) v += "; source " + c.sourceType;
  v += "; feed " + (c.feedId.empty() ? std::string("none") : c.feedId);
  return v;
}

std::string WorkerText(const StationStatus& s, bool running, Time now) {
  if (running) {
    std::string v = (s.state.empty() ? std::string("running") : s.state) + ", pid " + std::to_string(s.pid);
    if (!IsZero(s.startedAt)) v += ", started " + WhenText(s.startedAt, now);
    return v;
  }
  if (s.pid == 0) return "not running";
  std::string v = "not running (last known: pid " + std::to_string(s.pid) + ", " + (s.state.empty() ? "?" : s.state);
  if (s.exitCode) v += ", exit status " + std::to_string(*s.exitCode);
  return v + ")";
}

std::string UpdateText(const StationStatus& s, Time now) {
  std::string v;
  if (s.updateVersion.empty()) {
    v = "none";
  } else {
    v = s.updateVersion + " " + (s.updateState.empty() ? std::string("offered") : s.updateState);
    if (s.updateState == "downloading") {
      v += ", " + FmtByteBinary(s.updateBytes);
      if (s.updateTotal > 0) v += Sprintf(" of %s (%d%%)", FmtByteBinary(s.updateTotal), s.updateBytes * 100 / s.updateTotal);
    }
  }
  return v + "; last check " + WhenText(s.lastUpdateCheckAt, now);
}

}  // namespace

nlohmann::json StatusToJSON(const StationStatus& s) {
  json j = json::object();
  j["pid"] = s.pid;
  putText(j, "state", s.state);
  if (s.exitCode) j["exitCode"] = *s.exitCode;
  putText(j, "version", s.version);
  putText(j, "packageName", s.packageName);
  putText(j, "dataDir", s.dataDir);
  putTime(j, "startedAt", s.startedAt);
  putTime(j, "writtenAt", s.writtenAt);
  j["paired"] = s.paired;
  putText(j, "deviceId", s.deviceId);
  putText(j, "pairURL", s.pairURL);
  putText(j, "service", s.service);
  j["connected"] = s.connected;
  putTime(j, "lastContactAt", s.lastContactAt);
  putTime(j, "lastPingAt", s.lastPingAt);
  putText(j, "pingError", s.pingError);
  j["channels"] = json::array();
  for (const auto& c : s.channels) j["channels"].push_back(ChannelToJSON(c));
  j["bufferFrames"] = s.bufferFrames;
  j["bufferBytes"] = s.bufferBytes;
  putText(j, "tunnel", s.tunnel);
  putTime(j, "tunnelSince", s.tunnelSince);
  j["tunnelClients"] = s.tunnelClients;
  putText(j, "updateVersion", s.updateVersion);
  putText(j, "updateState", s.updateState);
  if (!s.updateVersion.empty()) {
    j["updateBytes"] = s.updateBytes;
    j["updateTotal"] = s.updateTotal;
  }
  putTime(j, "lastUpdateCheckAt", s.lastUpdateCheckAt);
  putTime(j, "lastErrorAt", s.lastErrorAt);
  putText(j, "lastError", s.lastError);
  return j;
}

std::optional<StationStatus> StatusFromJSON(std::string_view text) {
  json j = ParseJSONOrDiscarded(text);
  if (!j.is_object()) return std::nullopt;
  StationStatus s;
  getInt(j, "pid", s.pid);
  getText(j, "state", s.state);
  if (auto it = j.find("exitCode"); it != j.end() && it->is_number_integer()) s.exitCode = it->get<int>();
  getText(j, "version", s.version);
  getText(j, "packageName", s.packageName);
  getText(j, "dataDir", s.dataDir);
  getTime(j, "startedAt", s.startedAt);
  getTime(j, "writtenAt", s.writtenAt);
  getBool(j, "paired", s.paired);
  getText(j, "deviceId", s.deviceId);
  getText(j, "pairURL", s.pairURL);
  getText(j, "service", s.service);
  getBool(j, "connected", s.connected);
  getTime(j, "lastContactAt", s.lastContactAt);
  getTime(j, "lastPingAt", s.lastPingAt);
  getText(j, "pingError", s.pingError);
  if (auto it = j.find("channels"); it != j.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_object()) s.channels.push_back(ChannelFromJSON(c));
  getInt(j, "bufferFrames", s.bufferFrames);
  getInt(j, "bufferBytes", s.bufferBytes);
  getText(j, "tunnel", s.tunnel);
  getTime(j, "tunnelSince", s.tunnelSince);
  getInt(j, "tunnelClients", s.tunnelClients);
  getText(j, "updateVersion", s.updateVersion);
  getText(j, "updateState", s.updateState);
  getInt(j, "updateBytes", s.updateBytes);
  getInt(j, "updateTotal", s.updateTotal);
  getTime(j, "lastUpdateCheckAt", s.lastUpdateCheckAt);
  getTime(j, "lastErrorAt", s.lastErrorAt);
  getText(j, "lastError", s.lastError);
  return s;
}

std::string StatusText(const StationStatus& s, bool running, Time now) {
  std::string out;
  auto line = [&](const std::string& key, const std::string& value) { out += key + ": " + value + "\n"; };
  line("Worker", WorkerText(s, running, now));
  if (s.pid == 0) {
    if (!s.dataDir.empty()) line("Data folder", s.dataDir);
    return out;
  }
  line("Version", s.version + " (" + s.packageName + ")");
  line("Data folder", s.dataDir);
  if (s.paired) line("Device", s.deviceId + " (paired)");
  else line("Device", s.pairURL.empty() ? "not paired" : "not paired, pair it here: " + s.pairURL);
  line("Service", s.service + (s.connected ? ", reachable" : IsZero(s.lastContactAt) ? ", not asked yet" : ", unreachable") +
                      (IsZero(s.lastContactAt) ? "" : ", last exchange " + WhenText(s.lastContactAt, now)));
  line("Last ping", WhenText(s.lastPingAt, now) + (s.pingError.empty() ? "" : "; last attempt failed: " + s.pingError));
  if (s.channels.empty()) line("Channels", "none");
  for (const auto& c : s.channels) line("Channel " + c.channel, ChannelText(c, now));
  line("Buffer", Sprintf("%d frames, %s", s.bufferFrames, FmtByteBinary(s.bufferBytes)));
  std::string tunnel = s.tunnel.empty() ? std::string("off") : s.tunnel;
  if (s.tunnel == "connected")
    tunnel += " since " + WhenText(s.tunnelSince, now) + Sprintf(", %d clients", s.tunnelClients);
  line("Tunnel", tunnel);
  line("Update", UpdateText(s, now));
  line("Last error", s.lastError.empty() ? "none" : WhenText(s.lastErrorAt, now) + " " + s.lastError);
  line("State written", WhenText(s.writtenAt, now));
  return out;
}

}  // namespace tutil
