// The service's last answers to the driver's provisioning query and ping, and why the last of
// each failed (empty once one succeeds; shown by --status). The query task writes them; any task
// reads a snapshot.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tutil/synced.hpp"

namespace zindorapisv2 {
struct DevicePingResponse;
struct DeviceQueryProvisionResponse;
}  // namespace zindorapisv2

namespace zddriver {

using PingResponsePtr = std::shared_ptr<const zindorapisv2::DevicePingResponse>;
using ProvisionResponsePtr = std::shared_ptr<const zindorapisv2::DeviceQueryProvisionResponse>;

class ServiceAnswers {
 public:
  ServiceAnswers() = default;
  ServiceAnswers(const ServiceAnswers&) = delete;
  ServiceAnswers& operator=(const ServiceAnswers&) = delete;

  ProvisionResponsePtr Provision() const { return provision_.load(); }  // last provisioning answer
  PingResponsePtr Ping() const { return ping_.load(); }                 // last ping answer; emptied after a failure
  PingResponsePtr StablePing() const { return stablePing_.load(); }     // last answer that carried a Device
  std::string ProvisionError() const { return provisionError_.load(); }
  std::string PingError() const { return pingError_.load(); }

  void SetProvision(ProvisionResponsePtr a) { provision_.store(std::move(a)); }
  void SetPing(PingResponsePtr a) { ping_.store(std::move(a)); }
  void SetStablePing(PingResponsePtr a) { stablePing_.store(std::move(a)); }
  void SetProvisionError(std::string e) { provisionError_.store(std::move(e)); }
  void SetPingError(std::string e) { pingError_.store(std::move(e)); }
  // The driver stopped: no answer of this run is followed any more (the errors stay for --status).
  void Forget() {
    provision_.store(nullptr);
    ping_.store(nullptr);
    stablePing_.store(nullptr);
  }

 private:
  // Each under its own lock (whole values).
  tutil::Synced<ProvisionResponsePtr> provision_;
  tutil::Synced<PingResponsePtr> ping_;
  tutil::Synced<PingResponsePtr> stablePing_;
  tutil::Synced<std::string> provisionError_;
  tutil::Synced<std::string> pingError_;
};

}  // namespace zddriver
