#include "zddriver/upload.hpp"

#include <chrono>

#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zindor-apis-v2/deviceapi/deviceapi.hpp"
#include "zindor-apis-v2/feedapi/feedapi.hpp"

namespace zddriver {

using namespace std::chrono_literals;

namespace {

std::string ms(tutil::Duration d) {
  return tutil::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}
std::string secs(tutil::Duration d) {
  return tutil::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

UploadResult uploadPayload(SourceSinkLifetimeState& channel, std::string_view payload, tutil::Time frameTime,
                           UploadAs uploadAs) {
  const bool isPreview = uploadAs == UploadAs::Preview;
  const bool isHistorical = uploadAs == UploadAs::HistoricalFeedFrame;
  UploadResult out;
  DeviceLifetimeState* dev = channel.state;
  CameraConfigPtr cam = channel.camera.load();
  if (!dev || !cam || !cam->Channel) {
    out.error = tutil::Error("missing camera channel");
    return out;
  }
  const std::string ch = *cam->Channel;
  const tutil::MonoTime start = Device_GetNowMono();
  tutil::Duration deadline = kUploadDeadlines.Delay(0);
  const tutil::Duration learnt = channel.broadcastTimeoutLearned.load();
  if (dev->conn.Reached() && learnt > 0s) deadline = learnt;
  const std::string frameTimeText = tutil::IsZero(frameTime) ? std::string() : tutil::FormatRFC3339Nano(frameTime);
  const tutil::StopSignalPtr stop = dev->StopSignal();
  const char* prefix = isPreview ? "PrvFrm up err," : "Frm up err,";

  for (;;) {
    std::optional<zindorapisv2::DetailedError> err;
    if (isPreview) {
      if (!dev->conn.Reached()) {
        tutil::Logln("PrvFrm skip, no connection", ch);
        return out;
      }
      DeviceClientPtr client = dev->clients.DeviceWithAuth();
      if (!client) {
        out.error = tutil::Error("no device client");
        return out;
      }
      auto r = client->PreviewSet(payload, "", frameTimeText, deadline, stop.get());
      err = std::move(r.Err);
    } else {
      FeedClientPtr client = dev->clients.FeedWithAuth();
      if (!client) {
        out.error = tutil::Error("no feed client");
        return out;
      }
      zindorapisv2::FrameSetParams params;
      params.Zdchannel = ch;
      params.FrameTime = frameTimeText;
      params.IsHistoricalForced = isHistorical;
      auto r = client->FrameSet(payload, params, deadline, stop.get());
      if (!r.Err) {
        if (r.Result.RejectReason.empty()) {
          out.accepted = true;
        } else {
          tutil::LogWarnf("Frm rej, Rsn: %s, Ch: %s", r.Result.RejectReason, ch);
        }
        return out;
      }
      err = std::move(r.Err);
    }
    if (!err) {
      out.accepted = true;
      return out;
    }

    tutil::Duration elapsed = Device_TimeSince(start);
    const std::string errText = err->Text();
    // The deadline ran out on the link. When it ended the client's back-off after an answer (a
    // 503 whose retry wait outlasted the deadline), the service did answer: that is its error
    // status, not a slow link, and a longer deadline would only wait longer for the same answer.
    const bool timedOut = dev->conn.Reached() && err->Is(zindorapisv2::CallErrc::deadline_exceeded) &&
                          err->StatusCode == 0;
    if (timedOut && deadline < kUploadDeadlines.Last()) {
      dev->ValidateZSConnAsDeviceIfProvisioned(false);
      elapsed = Device_TimeSince(start);
      if (!dev->conn.Reached()) {
        tutil::LogErrorln(prefix, "timeout, no conn. waiting to retry, no ZS conn. on retest,", errText, ", TT: ",
                     ms(elapsed), ", Timeout: ", secs(deadline), ch);
        out.error = err->AsError();
        return out;
      }
      const tutil::Duration next = kUploadDeadlines.After(deadline);
      // Only ever grows: the replay of the same channel may have learnt a longer one meanwhile.
      tutil::Duration cur = channel.broadcastTimeoutLearned.load();
      while (cur < next && !channel.broadcastTimeoutLearned.compare_exchange_weak(cur, next)) {
      }
      tutil::LogWarnln(prefix, "timeout, retrying,", errText, ", TT: ", ms(elapsed), ", NewTimeout: ", secs(next), ch);
      deadline = next;
      continue;
    }
    if (dev->conn.Reached()) {
      tutil::LogErrorln(prefix, errText, ", FUAT: ", ms(elapsed), ", Timeout: ", secs(deadline), ch);
    } else {
      tutil::LogErrorln(prefix, "no conn. waiting to retry,", errText, ", FUAT: ", ms(elapsed), ", Timeout: ",
                   secs(deadline), ch);
    }
    out.error = err->AsError();
    return out;
  }
}

}  // namespace zddriver
