/*
 * Builds the REST clients and turns the answers of the ping and provisioning queries into one
 * outcome shape. The client builders wrap a copy of the identity in a token provider and hand out
 * shared, constant clients. Both service functions refuse a null client before any request and
 * pass every answer through Convert, which gathers result, error and status.
 */
#include "zddriver/service_calls.hpp"

#include "zindor-apis-v2/deviceapi/deviceapi.hpp"
#include "zindor-apis-v2/feedapi/feedapi.hpp"

namespace zddriver {

namespace {

// A copy of an identity as the bearer token source of a client.
class IdentityTokenProvider final : public zindorapisv2::TokenProvider {
 public:
  explicit IdentityTokenProvider(DeviceIdentity id) : id_(std::move(id)) {}
  // Asks the held copy, so a later change to the caller's identity does not reach this client; a
  // new client has to be built for it.
  std::string OAuthToken() const override { return id_.OAuthToken(); }

 private:
  DeviceIdentity id_;
};

std::shared_ptr<const zindorapisv2::TokenProvider> Provider(const std::optional<DeviceIdentity>& auth) {
  if (!auth) return nullptr;
  return std::make_shared<const IdentityTokenProvider>(*auth);
}

// The result is moved out first, so it is kept on an error too, and the response is then read from
// out, not from the moved-from r. An error's status wins: an error with StatusCode 503 gives err
// and 503. With neither error nor response the status stays 0.
template <typename T>
CallOutcome<T> Convert(zindorapisv2::CallResult<T>&& r) {
  CallOutcome<T> out;
  out.result = std::move(r.Result);
  if (r.Err) {
    out.err = r.Err->AsError();
    out.statusCode = r.Err->StatusCode;
  } else if (out.result.Response) {
    out.statusCode = out.result.Response->StatusCode;
  }
  return out;
}

}  // namespace

DeviceClientPtr newDeviceClient(const std::string& baseURI, const std::optional<DeviceIdentity>& auth) {
  auto c = zindorapisv2::NewDeviceAPIClientWithBaseURI(baseURI);
  c.Authorizer = Provider(auth);
  return std::make_shared<const zindorapisv2::DeviceAPIClient>(std::move(c));
}

FeedClientPtr newFeedClient(const std::string& baseURI, const std::optional<DeviceIdentity>& auth) {
  auto c = zindorapisv2::NewFeedAPIClientWithBaseURI(baseURI);
  c.Authorizer = Provider(auth);
  return std::make_shared<const zindorapisv2::FeedAPIClient>(std::move(c));
}

CallOutcome<zindorapisv2::DevicePingResponse> servicePing(const DeviceClientPtr& client,
                                                          const zindorapisv2::DevicePingRequest& req,
                                                          const std::string& pingType, tutil::Duration deadline,
                                                          const tutil::StopSignalPtr& stop) {
  if (!client) {
    CallOutcome<zindorapisv2::DevicePingResponse> out;
    out.err = tutil::Error("no device client");
    return out;
  }
  // The stop signal is only lent as a raw pointer; the caller's shared pointer must hold it until
  // the call returns.
  return Convert(client->Ping(req, "", pingType, std::nullopt, deadline, stop.get()));
}

CallOutcome<zindorapisv2::DeviceQueryProvisionResponse> serviceQueryProvision(
    const DeviceClientPtr& client, const zindorapisv2::DeviceQueryProvisionRequest& req, tutil::Duration deadline,
    const tutil::StopSignalPtr& stop) {
  // As in servicePing, the status stays 0 here, so callers must look at err to tell failure.
  if (!client) {
    CallOutcome<zindorapisv2::DeviceQueryProvisionResponse> out;
    out.err = tutil::Error("no device client");
    return out;
  }
  return Convert(client->QueryProvision(req, deadline, stop.get()));
}

}  // namespace zddriver
