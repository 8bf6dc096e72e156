#include "zsw/testframe.hpp"

#include <memory>

#include "capture/dispatcher.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "zddriver/source_sink_state.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zsw {

using namespace std::chrono_literals;

namespace {

// One grab; withPtz selects the texts of the first grab.
void Grab(zddriver::SourceSinkLifetimeState& channel, bool withPtz) {
  tutil::Time started = tutil::Now();
  capture::CaptureResult r = capture::Camera_GetImage_Handler(true, "", channel);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tutil::Since(started)).count();
  tutil::Logf("Frame grab took: %dms", static_cast<int64_t>(ms));
  if (!r.Ok()) {
    tutil::LogErrorln(withPtz ? "Error getting image with ptz," : "Error getting image with,", r.ErrorText());
  } else if (r.payload.size() >= 2000) {
    tutil::Logln(withPtz ? "Got possible image data with ptz, byteCount:" : "Got possible image data, byteCount:",
                 static_cast<uint64_t>(r.payload.size()));
  } else {
    tutil::Logln(withPtz ? "Got non image data with ptz:" : "Got non image data:", capture::ToText(r.payload));
  }
}

}  // namespace

void RunTestFrameMode() {
  tutil::Logln("Testing frame grab with defaults..");
  zddriver::SourceSinkLifetimeState channel;  // belongs to no driver loop
  zindorapisv2::DeviceCameraConfig camera;
  camera.Channel = "test";
  zindorapisv2::DeviceSourceConfig source;
  zindorapisv2::PTZConfig ptz;
  ptz.Mode = "Override";
  ptz.Location = "Home";
  source.PTZConfig = ptz;
  camera.SourceConfig = source;
  // The channel gets its own immutable copy, so later edits to camera take effect only after
  // another store.
  channel.camera.store(std::make_shared<const zindorapisv2::DeviceCameraConfig>(camera));
  Grab(channel, true);

  // Both optionals were filled above, which makes these dereferences valid.
  camera.SourceConfig->PTZConfig->Mode.reset();
  camera.SourceConfig->PTZConfig->Location.reset();
  channel.camera.store(std::make_shared<const zindorapisv2::DeviceCameraConfig>(camera));
  Grab(channel, false);
  tutil::WaitFor(20s);
}

}  // namespace zsw
