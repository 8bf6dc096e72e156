// Device operations of the cloud service: ping, provisioning query, preview upload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zindor-apis-v2/client/client.hpp"

namespace zindorapisv2 {

inline constexpr std::string_view kDeviceAPIClientName = "zindorapisv2.DeviceAPIClient";

// A BaseClient with the device operations. A small value: copy it freely; see client.hpp for
// deadlines, stop signals, concurrency and replacing the authorizer.
struct DeviceAPIClient : BaseClient {
  // POST "/api/v2/device/ping" with the JSON of body. Query keys "ignoreActivity" (when set),
  // "pingType" and "zdid" (when not empty). Accepts 200; Result decoded from the answer.
  CallResult<DevicePingResponse> Ping(const DevicePingRequest& body, std::string_view zdid, std::string_view pingType,
                                      std::optional<bool> ignoreActivity, tutil::Duration deadline,
                                      const tutil::StopSignal* stop = nullptr) const;

  // POST "/api/v2/device/query-provision" with the JSON of body. Accepts 200.
  CallResult<DeviceQueryProvisionResponse> QueryProvision(const DeviceQueryProvisionRequest& body,
                                                          tutil::Duration deadline,
                                                          const tutil::StopSignal* stop = nullptr) const;

  // POST "/api/v2/device/preview-set": multipart form with the file part "frameData"
  // (image/jpeg). Query keys "frameTime" and "zdchannel" (when not empty). Accepts 200 and 204;
  // Result is the HTTP response (status and headers), the body is not read.
  CallResult<HttpResponse> PreviewSet(std::string_view frameData, std::string_view zdchannel,
                                      std::string_view frameTime, tutil::Duration deadline,
                                      const tutil::StopSignal* stop = nullptr) const;
};

// A client with the default settings (no authorizer, process-wide transport).
DeviceAPIClient NewDeviceAPIClientWithBaseURI(std::string baseURI);

}  // namespace zindorapisv2
