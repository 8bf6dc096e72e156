// The worker's command line and start-up values.
#include <gtest/gtest.h>

#include <cstdlib>

#include "settings/worker_settings.hpp"
#include "support/temp_dir.hpp"
#include "zsw/cmdline.hpp"
#include "zsw/startup.hpp"

namespace {

TEST(CommandLine, OptionsUnknownArgumentsAndErrors) {
  // Covers both value forms, bare flags and an explicit "--log=false". Unknown arguments do not
  // stop the run; they are collected in the order given. "--selfrespawn" has to be tolerated
  // because the runner passes it on to the worker.
  auto r = zsw::ParseCommandLine({"--pd=/var/zs", "--platform", "hikvision", "--nu", "--selfrespawn", "--testframe",
                                  "--disabledevicereboot", "--zsrversion=1.0.9", "stray", "--log=false"});
  ASSERT_EQ(r.kind, zsw::ParseOutcome::Kind::Run);
  EXPECT_EQ(r.options.PD, "/var/zs");
  EXPECT_EQ(r.options.Platform, "hikvision");
  EXPECT_TRUE(r.options.NU);
  EXPECT_TRUE(r.options.TestFrame);
  EXPECT_TRUE(r.options.DisableDeviceReboot);
  EXPECT_FALSE(r.options.Log);
  EXPECT_EQ(r.options.ZsrVersion, "1.0.9");
  EXPECT_EQ(r.unknown, (std::vector<std::string>{"--selfrespawn", "stray"}));

  EXPECT_EQ(zsw::ParseCommandLine({"--help"}).kind, zsw::ParseOutcome::Kind::Help);
  struct Bad { std::vector<std::string> args; std::string error; };
  // The second case shows that a following flag is not taken as the value of "--pd"; otherwise
  // "--nu" would become the data folder.
  for (const Bad& b : std::vector<Bad>{{{"--pd"}, "missing value for --pd"},
                                       {{"--pd", "--nu"}, "missing value for --pd"},
                                       {{"--nu=maybe"}, "invalid boolean value"}}) {
    auto e = zsw::ParseCommandLine(b.args);
    EXPECT_EQ(e.kind, zsw::ParseOutcome::Kind::Error);
    EXPECT_NE(e.error.find(b.error), std::string::npos) << e.error;
  }
}

TEST(CommandLine, StartedLineMasksLocalHttpCreds) {
  // The secret can sit after the equals sign or in the next argument, so both forms need masking.
  // The other arguments stay readable.
  EXPECT_EQ(zsw::MaskedArgsText({"--pd=/x", "--localhttpcreds=user:secret", "--nu"}), "--pd=/x --localhttpcreds=*** --nu");
  EXPECT_EQ(zsw::MaskedArgsText({"--localhttpcreds", "user:secret", "--log"}), "--localhttpcreds *** --log");
}

TEST(Startup, DataDirectoryPerPlatform) {
  struct Case { const char* pd; const char* platform; const char* want; };
  for (const Case& c : std::vector<Case>{{"C:\\data\\pd", "linux", "C:/data/pd"},
                                         {"", "linux", "../../pd"},
                                         {"", "axis", "./localdata"},
                                         {"", "hikvision", ".."},
                                         {"", "dahua", "./pd"},
                                         {"", "sast", "./pd"}}) {
    EXPECT_EQ(zsw::ResolveDataDir(c.pd, c.platform), c.want) << c.platform;
  }
  settings::WorkerSettings s;
  s.SetDataDir("./localdata");
  EXPECT_EQ(s.configDir, "localdata/config");
  EXPECT_EQ(s.versionConfigPath, "localdata/config/zs.version.config");
  s.SetDataDir("/var/zs");
  EXPECT_EQ(s.versionConfigPath, "/var/zs/config/zs.version.config");
  EXPECT_EQ(s.logsDir, "/var/zs/logs");
}

TEST(Startup, EndpointsByBuildTypeAndOverrides) {
  ::unsetenv("ZS_API_URL");
  ::unsetenv("ZS_STREAMS_URL");
  // Both variables are cleared first, because a value from the environment would replace the
  // built-in addresses checked here.
  auto sast = zsw::ChooseEndpoints("local", "sast");
  EXPECT_NE(sast.api.find(":44388"), std::string::npos);
  EXPECT_NE(sast.streams.find(":44399"), std::string::npos);
  EXPECT_EQ(sast.updateCheckIntervalMinutes, 1);
  auto local = zsw::ChooseEndpoints("local", "linux");
  EXPECT_NE(local.streams.find(":44377"), std::string::npos);
  EXPECT_EQ(zsw::ChooseEndpoints("dev", "linux").updateCheckIntervalMinutes, 1);
  auto prod = zsw::ChooseEndpoints("prod", "linux");
  EXPECT_EQ(prod.updateCheckIntervalMinutes, 5);
  EXPECT_EQ(prod.api.rfind("https://", 0), 0u);
  // An unknown build type falls back to the production address.
  EXPECT_EQ(zsw::ChooseEndpoints("other", "linux").api, prod.api);

  testsupport::LoopbackEndpoints loop;  // sets ZS_API_URL and ZS_STREAMS_URL to loopback
  ::setenv("ZS_API_URL", "https://127.0.0.1:4443", 1);
  ::setenv("ZS_STREAMS_URL", "https://127.0.0.1:4444", 1);
  // The overrides win even for a production build. The two ports differ, so mixing up the
  // addresses would be noticed.
  auto over = zsw::ChooseEndpoints("prod", "linux");
  EXPECT_EQ(over.api, "https://127.0.0.1:4443");
  EXPECT_EQ(over.streams, "https://127.0.0.1:4444");
}

}  // namespace
