// The driver's use of the REST clients: construction with or without a bearer authorizer over an
// identity, and the two device operations with the outcome in the shape the query task needs.
#pragma once

#include <optional>
#include <string>

#include "tutil/clock.hpp"
#include "tutil/error.hpp"
#include "zddriver/device_lifetime_state.hpp"

namespace zddriver {

// A client for baseURI; with an identity it authorises every request with that identity's token
// (a copy taken now).
DeviceClientPtr newDeviceClient(const std::string& baseURI, const std::optional<DeviceIdentity>& auth);
FeedClientPtr newFeedClient(const std::string& baseURI, const std::optional<DeviceIdentity>& auth);

template <typename T>
struct CallOutcome {
  T result;                          // whatever was decoded (also on error)
  std::optional<tutil::Error> err;   // absent on success
  int statusCode = 0;                // HTTP status of the answer, 0 when none arrived
  bool ok() const { return !err.has_value(); }
  std::string errText() const { return err ? err->What() : std::string(); }
};

// POST /api/v2/device/ping with the given pingType ("" leaves it out); ends early when stop fires.
CallOutcome<zindorapisv2::DevicePingResponse> servicePing(const DeviceClientPtr& client,
                                                          const zindorapisv2::DevicePingRequest& req,
                                                          const std::string& pingType, tutil::Duration deadline,
                                                          const tutil::StopSignalPtr& stop);
// POST /api/v2/device/query-provision.
CallOutcome<zindorapisv2::DeviceQueryProvisionResponse> serviceQueryProvision(
    const DeviceClientPtr& client, const zindorapisv2::DeviceQueryProvisionRequest& req, tutil::Duration deadline,
    const tutil::StopSignalPtr& stop);

}  // namespace zddriver
