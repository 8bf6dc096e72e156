// The driver's REST clients: one without authorization (provisioning), the device's and the feed
// client with the device's token, and one with the token of a lost identity (its restore check).
// The query task replaces them when the identity changes; every task takes a snapshot.
#pragma once

#include <memory>
#include <utility>

#include "tutil/synced.hpp"

namespace zindorapisv2 {
struct DeviceAPIClient;  // REST client of the device operations
struct FeedAPIClient;    // REST client of the feed operations
}  // namespace zindorapisv2

namespace zddriver {

using DeviceClientPtr = std::shared_ptr<const zindorapisv2::DeviceAPIClient>;
using FeedClientPtr = std::shared_ptr<const zindorapisv2::FeedAPIClient>;

class ServiceClients {
 public:
  ServiceClients() = default;
  ServiceClients(const ServiceClients&) = delete;
  ServiceClients& operator=(const ServiceClients&) = delete;

  DeviceClientPtr Device() const { return device_.load(); }
  DeviceClientPtr DeviceWithAuth() const { return deviceWithAuth_.load(); }
  DeviceClientPtr DeviceWithLostIdentity() const { return deviceWithLostIdentity_.load(); }
  FeedClientPtr FeedWithAuth() const { return feedWithAuth_.load(); }

  void SetDevice(DeviceClientPtr c) { device_.store(std::move(c)); }
  void SetDeviceWithAuth(DeviceClientPtr c) { deviceWithAuth_.store(std::move(c)); }
  void SetDeviceWithLostIdentity(DeviceClientPtr c) { deviceWithLostIdentity_.store(std::move(c)); }
  void SetFeedWithAuth(FeedClientPtr c) { feedWithAuth_.store(std::move(c)); }

 private:
  // Each under its own lock (whole values, replaced together only by the query task).
  tutil::Synced<DeviceClientPtr> device_;
  tutil::Synced<DeviceClientPtr> deviceWithAuth_;
  tutil::Synced<DeviceClientPtr> deviceWithLostIdentity_;
  tutil::Synced<FeedClientPtr> feedWithAuth_;
};

}  // namespace zddriver
