#include "zsw/status_report.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>

#include "appidentity/appidentity.hpp"
#include "settings/worker_settings.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/net/url.hpp"
#include "tutil/task.hpp"
#include "zddriver/storage.hpp"
#include "zindor-apis-v2/models/models.hpp"
#include "zsw/memlog_setup.hpp"

namespace zsw {

using namespace std::chrono_literals;

namespace {

constexpr tutil::Duration kTurn = 15s;
constexpr int kTurnsPerBufferMeasure = 4;  // the buffer folders are walked once a minute

std::string phaseText(StatusReporter::Phase p) {
  switch (p) {
    case StatusReporter::Phase::Starting: return "starting";
    case StatusReporter::Phase::Running: return "running";
    case StatusReporter::Phase::Stopping: return "stopping";
    case StatusReporter::Phase::Stopped: return "stopped";
  }
  return "";
}

tutil::ChannelStatus channelStatus(zddriver::SourceSinkLifetimeState& ch) {
  tutil::ChannelStatus c;
  zddriver::CameraConfigPtr cam = ch.camera.load();
  c.channel = cam && cam->Channel ? *cam->Channel : "unknown";
  if (cam && cam->SourceConfig && cam->SourceConfig->SourceType) c.sourceType = *cam->SourceConfig->SourceType;
  c.feedId = ch.feedID.load().value_or("");
  const zddriver::FrameReport frame = ch.lastFrameReport.load();
  c.lastFrameAt = frame.capturedAt;
  c.lastFrameBytes = frame.bytes;
  c.lastFrameFate = frame.fate;
  c.failingSince = tutil::WallTimeOf(ch.captureErrorAt.load());
  if (!tutil::IsZero(c.failingSince)) c.captureError = ch.lastCaptureError.load();
  return c;
}

void tunnelStatus(zddriver::DeviceLifetimeState& d, tutil::StationStatus& s) {
  if (!d.proxyRunTunnel.load()) {
    s.tunnel = "off";
    return;
  }
  s.tunnelSince = tutil::WallTimeOf(d.proxyStartedAt.load());
  s.tunnel = tutil::IsZero(s.tunnelSince) ? "connecting" : "connected";
  std::lock_guard lk(d.clientInfosLock);
  s.tunnelClients = static_cast<int64_t>(d.clientInfos.size());
}

void updateStatus(zddriver::DeviceLifetimeState& d, tutil::StationStatus& s) {
  {
    std::lock_guard lk(d.update.mu);
    if (d.update.hasUpdate || !d.update.updateVersion.empty()) {
      s.updateVersion = d.update.updateVersion;
      s.updateState = "offered";
    }
  }
  if (d.update.download.active.load()) {
    s.updateState = "downloading";
    s.updateBytes = d.update.download.bytes.load();
    s.updateTotal = d.update.download.total.load();
  }
  if (d.update.installedUpdate.load()) s.updateState = "installed";
  s.lastUpdateCheckAt = tutil::WallTimeOf(d.update.LastCheckAt());
}

}  // namespace

BufferUsage MeasureBuffer(zddriver::DeviceLifetimeState& driver) {
  // Each channel's buffer folder once (channels may share a configured buffer root).
  std::set<std::string> folders;
  for (const zddriver::SourceSinkPtr& ch : *driver.channels.List()) {
    zddriver::CameraConfigPtr cam = ch ? ch->camera.load() : nullptr;
    if (!cam || !cam->ContentConfig || !cam->Channel || !tutil::IsSafePathComponent(*cam->Channel)) continue;
    folders.insert(tutil::JoinPath(zddriver::BufferRoot(driver, &*cam->ContentConfig), *cam->Channel));
  }
  BufferUsage u;
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".jpg") continue;
      const auto size = it->file_size(ec);
      if (ec) continue;
      u.frames++;
      u.bytes += static_cast<int64_t>(size);
    }
  }
  return u;
}

tutil::StationStatus CollectStationStatus(zddriver::DeviceLifetimeState& d) {
  tutil::StationStatus s;
  const settings::WorkerSettings& g = d.settings;
  s.pid = static_cast<int64_t>(::getpid());
  s.version = appidentity::AppVersion();
  s.packageName = appidentity::GetAppPackageName();
  s.dataDir = tutil::StatusDataDirKey(g.dataDir);
  s.startedAt = g.workerStartedAt;
  const zddriver::DeviceIdentity id = d.store.Identity();
  s.paired = d.store.IsProvisioned();
  s.deviceId = id.ZDID.value_or(d.store.ZDID().value_or(""));
  if (!s.paired) s.pairURL = id.ZDPairURL.value_or("");
  s.service = tutil::net::RedactURL(g.apiBaseURL);
  s.connected = d.conn.Reached();
  s.lastContactAt = tutil::WallTimeOf(d.conn.TestedAt());
  s.lastPingAt = d.conn.LastPingAt().value_or(tutil::Time{});
  s.pingError = s.paired ? d.answers.PingError() : d.answers.ProvisionError();
  for (const zddriver::SourceSinkPtr& ch : *d.channels.List())
    if (ch) s.channels.push_back(channelStatus(*ch));
  tunnelStatus(d, s);
  updateStatus(d, s);
  const tutil::LastErrorSink::Entry e = LastLoggedError();
  s.lastErrorAt = e.at;
  s.lastError = e.text;
  return s;
}

StatusReporter::~StatusReporter() {
  stop_->Fire();
  if (task_.joinable()) task_.join();
}

std::string StatusReporter::Snapshot(tutil::StationStatus& s) {
  s.state = phaseText(phase_.load());
  if (s.updateVersion.empty() && s.updateState == "installed") s.updateVersion = lastUpdateVersion_;
  if (!s.updateVersion.empty()) lastUpdateVersion_ = s.updateVersion;
  if (turnsSinceBufferMeasured_ == 0) buffer_ = MeasureBuffer(driver_);
  turnsSinceBufferMeasured_ = (turnsSinceBufferMeasured_ + 1) % kTurnsPerBufferMeasure;
  s.bufferFrames = buffer_.frames;
  s.bufferBytes = buffer_.bytes;
  return tutil::StatusToJSON(s).dump();
}

bool StatusReporter::Turn() {
  if (!open_) return false;
  tutil::StationStatus s = CollectStationStatus(driver_);
  const std::string without = Snapshot(s);
  if (without == lastWritten_) return false;
  s.writtenAt = tutil::Now();
  if (auto st = writer_.Write(tutil::StatusToJSON(s).dump()); !st) {
    tutil::LogWarnln("Status, unable to write,", st.error());
    return false;
  }
  lastWritten_ = without;
  return true;
}

void StatusReporter::Start() {
  if (auto st = writer_.Open(driver_.settings.dataDir); !st) {
    tutil::LogWarnln("Status, no state kept,", st.error());
    return;
  }
  open_ = true;
  Turn();
  task_ = tutil::StartTask("status", [this] {
    while (tutil::WaitFor(kTurn, stop_)) Turn();
  });
}

void StatusReporter::Finish(int exitCode) {
  stop_->Fire();
  if (task_.joinable()) task_.join();
  if (!open_) return;
  phase_.store(Phase::Stopped);
  tutil::StationStatus s = CollectStationStatus(driver_);
  Snapshot(s);
  s.exitCode = exitCode;
  s.writtenAt = tutil::Now();
  (void)writer_.Write(tutil::StatusToJSON(s).dump());
}

}  // namespace zsw
