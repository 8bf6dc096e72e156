// Shared set-up of the capture tests: a scratch working directory (gphoto2 writes ./output
// there), the fake gphoto2 first on PATH, loopback endpoints, a fake clock, a log capture, and
// channel records built from a source configuration.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_state.hpp"
#include "capture/channel.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace capturetest {

// A file that cannot be opened gives "", just like an empty one, and FakeGphoto2::Calls relies on
// that before the first run. Binary mode keeps NUL bytes, which Args splits on.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testsupport::ScopedEnv;

class ScopedCwd {
 public:
  // The old directory is read in the initialiser list, before the body changes it. A directory
  // that does not exist makes current_path throw, so the test fails here instead of writing
  // elsewhere.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A channel whose owner's answers the test sets.
struct TestChannel : capture::CaptureChannel {
  tutil::Duration interval{0};
  tutil::StopSignalPtr stop;
  capture::OtherChannelWait other;
  std::string dataDir;

  tutil::StopSignalPtr CaptureStop() const override { return stop; }
  tutil::Duration CaptureInterval() override { return interval; }
  capture::OtherChannelWait NextOtherChannelFrame() const override { return other; }
  std::string DataDir() const override { return dataDir; }
};

// Passing std::nullopt gives a channel with a camera record but no source configuration. A bare
// TestChannel has no camera record at all, and the dispatcher tests treat the two as separate
// cases.
inline std::shared_ptr<TestChannel> MakeChannel(const std::string& name, std::optional<zindorapisv2::DeviceSourceConfig> source) {
  auto ch = std::make_shared<TestChannel>();
  zindorapisv2::DeviceCameraConfig cam;
  cam.Channel = name;
  cam.SourceConfig = std::move(source);
  ch->camera.store(std::make_shared<const zindorapisv2::DeviceCameraConfig>(std::move(cam)));
  return ch;
}

// Only the type is set, so a source needing more, such as a URI or a command, stays incomplete
// until the test fills it in.
inline zindorapisv2::DeviceSourceConfig SourceOfType(std::optional<std::string> type) {
  zindorapisv2::DeviceSourceConfig sc;
  sc.SourceType = std::move(type);
  return sc;
}

// The fake gphoto2 program (tests/fakes/gphoto2) first on PATH, with its scratch folder.
class FakeGphoto2 {
 public:
  // The old PATH stays behind the fake's folder so that other programs are still found. An unset
  // PATH is replaced by "", because adding a null pointer to a std::string is undefined.
  FakeGphoto2()
      : path_("PATH", std::string(ZS_TEST_SOURCE_DIR) + "/tests/fakes/gphoto2:" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
        dirEnv_("FAKE_GPHOTO2_DIR", state_.path()) {}

  // Sets what run n (from 1; 0 means every run without a reply of its own) answers.
  void Reply(int n, const std::string& output, int exitCode = 0, std::optional<std::string> jpeg = std::nullopt,
             std::optional<std::string> rawName = std::nullopt, std::optional<double> sleepSecs = std::nullopt) {
    std::string p = n == 0 ? "reply-default." : "reply-" + std::to_string(n) + ".";
    state_.WriteFile(p + "output", output);
    state_.WriteFile(p + "exit", std::to_string(exitCode));
    // The optional files are written only when given, so a second Reply for the same run does not
    // remove those of the first.
    if (jpeg) state_.WriteFile(p + "jpeg", *jpeg);
    if (rawName) state_.WriteFile(p + "raw", *rawName);
    if (sleepSecs) state_.WriteFile(p + "sleep", std::to_string(*sleepSecs));
  }
  void AutoDetect(const std::string& output, int exitCode = 0, std::optional<double> sleepSecs = std::nullopt) {
    state_.WriteFile("autodetect.output", output);
    state_.WriteFile("autodetect.exit", std::to_string(exitCode));
    if (sleepSecs) state_.WriteFile("autodetect.sleep", std::to_string(*sleepSecs));
  }
  int Calls() const {
    std::string c = ReadAll(state_.Sub("calls"));
    return c.empty() ? 0 : std::stoi(c);
  }
  // Each argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b". A run that has not
  // happened gives an empty list.
  std::vector<std::string> Args(int n) const {
    std::string raw = ReadAll(state_.Sub("call-" + std::to_string(n) + ".args"));
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  std::string Stdin(int n) const { return ReadAll(state_.Sub("call-" + std::to_string(n) + ".stdin")); }

 private:
  // Declared before the two environment settings: the constructor needs its path for dirEnv_, and
  // members are destroyed in reverse, so the folder outlives both.
  testsupport::TempDir state_;
  ScopedEnv path_;
  ScopedEnv dirEnv_;
};

// Member order matters here. work_ must exist before cwd_ enters it, and cwd_ is destroyed first,
// so the process has left the folder before work_ goes.
class CaptureTestBase : public ::testing::Test {
 protected:
  CaptureTestBase() : cwd_(work_.path()), clock_(tutil::FromUnixSeconds(1'800'000'000)) {}

  // Compares whole lines, so a line that only starts with the wanted text does not count.
  bool HasLine(const std::string& line) {
    for (const auto& l : log_->Lines())
      if (l == line) return true;
    return false;
  }

  capture::CaptureStateScope captureState_;  // a fresh camera lease and failure counts
  testsupport::LoopbackEndpoints endpoints_;
  testsupport::TempDir work_;
  ScopedCwd cwd_;
  tutil::ScopedFakeClock clock_;
  tutil::ScopedLogCapture log_;
};

}  // namespace capturetest
