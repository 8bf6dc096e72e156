// A device for the tunnel tests: the tunnel's state plus the answers a test sets.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "proxy/tunnel_host.hpp"
#include "tutil/clock.hpp"
#include "tutil/synced.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace proxytest {

struct TestHost : proxy::TunnelHost {
  std::atomic<bool> shouldRun{false};
  tutil::Synced<tutil::StopSignalPtr> shouldRunWaitCh;  // fired until a test stores a fresh one
  tutil::Synced<std::shared_ptr<const zindorapisv2::DevicePingResponse>> devicePingResponseStable;
  tutil::Synced<proxy::TunnelIdentity> identity;
  std::string streamsBaseURL;

  TestHost() {
    auto fired = tutil::NewStopSignal();
    fired->Fire();
    shouldRunWaitCh.store(fired);
  }

  bool TunnelShouldRun() const override { return shouldRun.load(); }
  tutil::StopSignalPtr StopSignal() const override { return shouldRunWaitCh.load(); }
  std::shared_ptr<const zindorapisv2::DevicePingResponse> StablePingResponse() const override {
    return devicePingResponseStable.load();
  }
  proxy::TunnelIdentity TunnelIdentityNow() override { return identity.load(); }
  std::string StreamsBaseURL() const override { return streamsBaseURL; }
};

}  // namespace proxytest
