#include "tutil/status/station_status.hpp"

#include <initializer_list>
#include <type_traits>
#include <variant>

#include "tutil/duration.hpp"
#include "tutil/format.hpp"
#include "tutil/json_limit.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {

namespace {

using nlohmann::json;

// One member of a record and its JSON key. Times are RFC 3339 texts; unset times and empty texts
// are left out; numbers and flags are always written. A missing or mistyped member keeps its
// default when read.
template <typename R>
struct Field {
  const char* key;
  std::variant<Time R::*, std::string R::*, int64_t R::*, bool R::*> member;
};

template <typename R>
void PutFields(json& j, const R& r, std::initializer_list<Field<R>> fields) {
  for (const auto& f : fields) {
    std::visit(
        [&](auto m) {
          const auto& v = r.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Time>) {
            if (!IsZero(v)) j[f.key] = FormatRFC3339Nano(v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (!v.empty()) j[f.key] = v;
          } else {
            j[f.key] = v;
          }
        },
        f.member);
  }
}

template <typename R>
void GetFields(const json& j, R& r, std::initializer_list<Field<R>> fields) {
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end()) continue;
    std::visit(
        [&](auto m) {
          auto& v = r.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Time>) {
            if (!it->is_string()) return;
            if (auto t = ParseRFC3339(it->template get<std::string>())) v = *t;
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (it->is_string()) v = it->template get<std::string>();
          } else if constexpr (std::is_same_v<V, bool>) {
            if (it->is_boolean()) v = it->template get<bool>();
          } else {
            if (it->is_number_integer()) v = it->template get<int64_t>();
          }
        },
        f.member);
  }
}

using C = ChannelStatus;
const std::initializer_list<Field<C>> kChannelFields = {
    {"channel", &C::channel},         {"sourceType", &C::sourceType},
    {"feedId", &C::feedId},           {"lastFrameAt", &C::lastFrameAt},
    {"lastFrameBytes", &C::lastFrameBytes}, {"lastFrameFate", &C::lastFrameFate},
    {"failingSince", &C::failingSince}, {"captureError", &C::captureError},
};

using S = StationStatus;
const std::initializer_list<Field<S>> kStatusFields = {
    {"pid", &S::pid},
    {"state", &S::state},
    {"version", &S::version},
    {"packageName", &S::packageName},
    {"dataDir", &S::dataDir},
    {"startedAt", &S::startedAt},
    {"writtenAt", &S::writtenAt},
    {"paired", &S::paired},
    {"deviceId", &S::deviceId},
    {"pairURL", &S::pairURL},
    {"service", &S::service},
    {"connected", &S::connected},
    {"lastContactAt", &S::lastContactAt},
    {"lastPingAt", &S::lastPingAt},
    {"pingError", &S::pingError},
    {"bufferFrames", &S::bufferFrames},
    {"bufferBytes", &S::bufferBytes},
    {"tunnel", &S::tunnel},
    {"tunnelSince", &S::tunnelSince},
    {"tunnelClients", &S::tunnelClients},
    {"updateVersion", &S::updateVersion},
    {"updateState", &S::updateState},
    {"updateBytes", &S::updateBytes},
    {"updateTotal", &S::updateTotal},
    {"lastUpdateCheckAt", &S::lastUpdateCheckAt},
    {"lastErrorAt", &S::lastErrorAt},
    {"lastError", &S::lastError},
};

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
    std::string v = s.state.empty() ? std::string("running") : s.state;
    if (s.pid != 0) v += ", pid " + std::to_string(s.pid);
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
  PutFields(j, s, kStatusFields);
  if (s.exitCode) j["exitCode"] = *s.exitCode;
  j["channels"] = json::array();
  for (const auto& c : s.channels) {
    json cj = json::object();
    PutFields(cj, c, kChannelFields);
    j["channels"].push_back(std::move(cj));
  }
  return j;
}

std::optional<StationStatus> StatusFromJSON(std::string_view text) {
  json j = ParseJSONOrDiscarded(text);
  if (!j.is_object()) return std::nullopt;
  StationStatus s;
  GetFields(j, s, kStatusFields);
  if (auto it = j.find("exitCode"); it != j.end() && it->is_number_integer()) s.exitCode = it->get<int>();
  if (auto it = j.find("channels"); it != j.end() && it->is_array()) {
    for (const auto& cj : *it) {
      if (!cj.is_object()) continue;
      ChannelStatus c;
      GetFields(cj, c, kChannelFields);
      s.channels.push_back(std::move(c));
    }
  }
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
