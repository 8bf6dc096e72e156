// A fresh driver on a temporary data directory, talking to a loopback test server, with the
// fake clock installed and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appidentity/appidentity.hpp"
#include "settings/worker_settings.hpp"
#include "support/http_test_server.hpp"
#include "support/identity.hpp"
#include "support/temp_dir.hpp"
#include "tutil/base64.hpp"
#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/netident.hpp"
#include "zddriver/zsconfig.hpp"

namespace drivertest {

// Drivers live for the whole process (tasks may still hold them); keeping them here keeps them
// reachable, as in the program.
inline zddriver::DeviceLifetimeState* KeepDriver(zddriver::DeviceLifetimeState* d) {
  static auto* all = new std::vector<zddriver::DeviceLifetimeState*>();
  all->push_back(d);
  return d;
}

inline tutil::Time T0() { return tutil::FromCivilUTC(2026, 3, 1, 10, 0, 0); }

class DriverTest : public ::testing::Test {
 protected:
  testsupport::LoopbackEndpoints endpoints;
  testsupport::TempDir tmp;
  testsupport::HttpTestServer srv;
  tutil::ScopedFakeClock clock{T0()};
  tutil::ScopedLogCapture log;
  zddriver::DeviceLifetimeState* d = nullptr;

  const tutil::MonoTime startMono = tutil::MonoNow();  // the worker's start, at T0

  void SetUp() override { d = NewDriver(tmp.path()); }

  // The settings of a worker on dir that started at T0 and talks to the test server.
  settings::WorkerSettings Settings(const std::string& dir) const {
    settings::WorkerSettings s;
    s.SetDataDir(dir);
    s.apiBaseURL = srv.BaseURL();
    s.streamsBaseURL = "https://127.0.0.1:1";
    s.workerStartedAt = T0();
    s.workerStartedMono = startMono;
    return s;
  }
  // A driver on dir (kept for the process) that sees a fixed network identity instead of probing.
  zddriver::DeviceLifetimeState* NewDriver(const std::string& dir) { return NewDriver(Settings(dir)); }
  static zddriver::DeviceLifetimeState* NewDriver(const settings::WorkerSettings& s) {
    auto* driver = KeepDriver(zddriver::NewZS(s));
    driver->netIdentity = [](bool) {
      return zddriver::NetIdentity{"127.0.0.1", "station1", "aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:01,aa:bb:cc:dd:ee:02"};
    };
    return driver;
  }

  // Marks the driver as running without starting its tasks (cycles are driven by the test).
  void MarkRunning() { d->run.Begin(); }

  std::string ConfigText() const {
    auto t = tutil::ReadFile(d->store.ConfigPath());
    return t ? *t : std::string();
  }
  zddriver::ZSConfig ReadConfig() const { return zddriver::DecodeZSConfig(ConfigText()).first; }
  // The identity stored in the file's "zdPd".
  zddriver::DeviceIdentity FileIdentity() const {
    zddriver::DeviceIdentity id;
    auto c = ReadConfig();
    if (!c.DeviceIdentityAsString) return id;
    auto bytes = tutil::Base64Decode(*c.DeviceIdentityAsString);
    if (bytes) (void)zindorapisv2::DecodeJSONInto(*bytes, id);
    return id;
  }

  static zddriver::DeviceIdentity Provisioned(const std::string& id, const std::string& token) {
    zddriver::DeviceIdentity ident;
    ident.ZDID = id;
    ident.ZDToken = token;
    ident.ProvisionedAt = "2026-01-01 00:00:00 +0000 UTC";
    return ident;
  }
};

}  // namespace drivertest
