/*
 * Turns device calls into pipeline::Operation values: each method fills in the path, query, body
 * and accepted statuses, and the shared pipeline does the sending, retrying and error building.
 * Ping and QueryProvision carry JSON and decode a record, while PreviewSet uploads a frame and
 * hands back the bare HTTP response. No method changes the client.
 */
#include "zindor-apis-v2/deviceapi/deviceapi.hpp"

namespace zindorapisv2 {

DeviceAPIClient NewDeviceAPIClientWithBaseURI(std::string baseURI) {
  DeviceAPIClient c;
  // Assigns only the base part, which sets up the whole client because DeviceAPIClient adds no
  // fields of its own.
  static_cast<BaseClient&>(c) = NewWithBaseURI(std::move(baseURI));
  return c;
}

CallResult<DevicePingResponse> DeviceAPIClient::Ping(const DevicePingRequest& body, std::string_view zdid,
                                                     std::string_view pingType, std::optional<bool> ignoreActivity,
                                                     tutil::Duration deadline, const tutil::StopSignal* stop) const {
  pipeline::Operation op{kDeviceAPIClientName, "Ping", "POST", "/api/v2/device/ping", {}, {}, {}, {200}};
  // Tests presence, not value: with false, "Notify" and an empty zdid the query is
  // ignoreActivity=false and pingType=Notify.
  if (ignoreActivity) op.query.emplace_back("ignoreActivity", *ignoreActivity ? "true" : "false");
  if (!pingType.empty()) op.query.emplace_back("pingType", std::string(pingType));
  if (!zdid.empty()) op.query.emplace_back("zdid", std::string(zdid));
  op.jsonBody = EncodeJSON(body);
  return pipeline::RunForRecord<DevicePingResponse>(*this, op, deadline, stop);
}

CallResult<DeviceQueryProvisionResponse> DeviceAPIClient::QueryProvision(const DeviceQueryProvisionRequest& body,
                                                                         tutil::Duration deadline,
                                                                         const tutil::StopSignal* stop) const {
  pipeline::Operation op{kDeviceAPIClientName, "QueryProvision", "POST", "/api/v2/device/query-provision",
                         {}, {}, {}, {200}};
  op.jsonBody = EncodeJSON(body);
  return pipeline::RunForRecord<DeviceQueryProvisionResponse>(*this, op, deadline, stop);
}

CallResult<HttpResponse> DeviceAPIClient::PreviewSet(std::string_view frameData, std::string_view zdchannel,
                                                     std::string_view frameTime, tutil::Duration deadline,
                                                     const tutil::StopSignal* stop) const {
  pipeline::Operation op{kDeviceAPIClientName, "PreviewSet", "POST", "/api/v2/device/preview-set",
                         {}, {}, {}, {200, 204}};
  if (!frameTime.empty()) op.query.emplace_back("frameTime", std::string(frameTime));
  if (!zdchannel.empty()) op.query.emplace_back("zdchannel", std::string(zdchannel));
  op.frameData = frameData;
  CallResult<HttpResponse> out;
  std::optional<HttpAnswer> ans;
  // Calls Run directly because Result is itself the HttpResponse, while RunForRecord would decode
  // JSON into a record with a Response member.
  out.Err = pipeline::Run(*this, op, deadline, stop, ans);
  // Copied before looking at Err, so a refused answer such as 401 still shows its status and
  // headers.
  if (ans) out.Result = ans->Response;
  return out;
}

}  // namespace zindorapisv2
