// Whole webcam captures against the fake V4L2 device (tests/fakes/v4l2). Each capture runs in a
// child copy of this test program with the fake preloaded (LD_PRELOAD) and the fake clock
// installed; the child writes the result, its log and the device's event log into a folder that
// the parent test then checks.
//
// Sanitizer builds: the fake is preloaded in front of the sanitizer runtime, so the child runs
// with ASAN_OPTIONS=verify_asan_link_order=0 (the fake itself is built without sanitizers).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/webcam.hpp"
#include "test_jpeg_fixtures.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"

extern char** environ;

using namespace webcamtest;
namespace fs = std::filesystem;

namespace {

const char* kChildOut = "ZS_WEBCAM_CHILD_OUT";
const char* kChildSourceId = "ZS_WEBCAM_CHILD_SOURCEID";
const char* kChildStreamType = "ZS_WEBCAM_CHILD_STREAMTYPE";
const char* kChildResolution = "ZS_WEBCAM_CHILD_RESOLUTION";
const char* kChildTest = "WebcamFakeDeviceChild.DISABLED_Capture";

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Settings {
  std::optional<std::string> sourceId = std::nullopt;
  std::optional<std::string> streamType = std::nullopt;
  std::optional<std::string> resolution = std::nullopt;
};

struct CaptureRun {
  int exitStatus = -1;
  std::string childOutput;
  bool ok = false;
  std::string error;
  Bytes payload;
  std::string log;
  std::vector<std::string> logLines;
  std::vector<std::string> events;
  long long waitedMs = -1;

  int CountLog(const std::string& line) const {
    int n = 0;
    for (const auto& l : logLines) n += l == line ? 1 : 0;
    return n;
  }
  // Index of the first log line equal to line, or -1.
  int LogIndex(const std::string& line) const {
    for (std::size_t i = 0; i < logLines.size(); ++i)
      if (logLines[i] == line) return static_cast<int>(i);
    return -1;
  }
  int CountEvents(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : events) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }
  bool HasEvent(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

class WebcamCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zs-webcam-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    lib_ = std::string(ZS_TEST_BIN_DIR) + "/../lib/libzsfakev4l2.so";
    ASSERT_TRUE(fs::exists(lib_)) << "fake V4L2 library not built: " << lib_;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A "frame <file>" directive for these bytes.
  std::string Frame(const Bytes& bytes) {
    fs::path p = fs::path(dir_) / ("frame" + std::to_string(frames_++) + ".bin");
    WriteFile(p.string(), bytes);
    return "frame " + p.string();
  }

  // Device with a Motion-JPEG and a YUYV format and a few sizes listed out of order.
  static std::vector<std::string> StandardDevice() {
    return {"format MJPG Motion-JPEG",   "format YUYV YUYV 4:2:2", "size MJPG 640x480", "size MJPG 1280x720",
            "size MJPG 320x240",         "size YUYV 640x480",      "size YUYV 320x240"};
  }

  // A webcam Motion-JPEG frame (no Huffman tables).
  static Bytes MotionJpeg(int w, int h) { return StripHuffmanTables(MakeJpeg(w, h, TJSAMP_422, 80)); }

  // Runs one capture in a child process against the fake device. devicePath is the node the
  // fake answers; the settings name what the channel configuration holds.
  CaptureRun Run(std::vector<std::string> device, const Settings& s, const std::string& devicePath = "") {
    CaptureRun run;
    fs::path out = fs::path(dir_) / ("run" + std::to_string(runs_++));
    fs::create_directories(out);
    std::string node = devicePath.empty() ? (fs::path(dir_) / "video0").string() : devicePath;
    fs::path cfg = out / "fake.conf";
    {
      std::ofstream f(cfg);
      f << "device " << node << "\n" << "log " << (out / "events.txt").string() << "\n";
      for (const auto& line : device) f << line << "\n";
    }

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("LD_PRELOAD=") || kv.starts_with("ASAN_OPTIONS=") || kv.starts_with("ZS_")) continue;
      env.push_back(kv);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    env.push_back("LD_PRELOAD=" + lib_);
    env.push_back("ZS_FAKE_V4L2_CONFIG=" + cfg.string());
    env.push_back(std::string(kChildOut) + "=" + out.string());
    // Nothing here talks to a network, but no child of a test may find a real endpoint.
    env.push_back("ZS_API_URL=https://127.0.0.1:9");
    env.push_back("ZS_STREAMS_URL=https://127.0.0.1:9");
    env.push_back("ZS_PROBE_ADDRESS=127.0.0.1:9");
    env.push_back("ZS_PROBE_FALLBACK_ADDRESS=127.0.0.1:9");
    if (!devicePath.empty() || s.sourceId) {
      if (s.sourceId) env.push_back(std::string(kChildSourceId) + "=" + *s.sourceId);
    } else {
      env.push_back(std::string(kChildSourceId) + "=" + node);
    }
    if (s.streamType) env.push_back(std::string(kChildStreamType) + "=" + *s.streamType);
    if (s.resolution) env.push_back(std::string(kChildResolution) + "=" + *s.resolution);

    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     std::string("--gtest_filter=") + kChildTest};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string childLog = (out / "child.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, childLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the capture child: " << rc;
      return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.childOutput = ReadText(childLog);
    EXPECT_EQ(run.exitStatus, 0) << run.childOutput;

    std::vector<std::string> result = SplitLines(ReadText(out / "result.txt"));
    EXPECT_GE(result.size(), 2u) << run.childOutput;
    if (result.size() >= 2) {
      run.ok = result[0] == "ok";
      run.error = result[1];
    }
    if (result.size() >= 3) run.waitedMs = std::stoll(result[2]);
    run.payload = ReadFile((out / "payload.jpg").string());
    run.log = ReadText(out / "log.txt");
    run.logLines = SplitLines(run.log);
    run.events = SplitLines(ReadText(out / "events.txt"));
    return run;
  }

  // The device was opened once and left closed with every buffer unmapped and freed.
  static void ExpectDeviceReleased(const CaptureRun& r) {
    EXPECT_EQ(r.CountEvents("open"), 1) << Events(r);
    EXPECT_EQ(r.CountEvents("close"), 1) << Events(r);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), "close mapped=0 streaming=0") << Events(r);
    EXPECT_EQ(r.CountEvents("mmap ") - r.CountEvents("mmap fail"), r.CountEvents("munmap ")) << Events(r);
    if (r.CountEvents("mmap ") > 0) {
      EXPECT_TRUE(r.HasEvent("reqbufs 0")) << Events(r);
    }
  }

  static std::string Events(const CaptureRun& r) {
    std::string s = "device events:\n";
    for (const auto& e : r.events) s += "  " + e + "\n";
    return s + "log:\n" + r.log;
  }

  std::string dir_;
  std::string lib_;
  int frames_ = 0;
  int runs_ = 0;
};

}  // namespace

// The capture itself, run in the child process by WebcamCapture::Run.
TEST(WebcamFakeDeviceChild, DISABLED_Capture) {
  const char* out = std::getenv(kChildOut);
  ASSERT_NE(out, nullptr) << "run only as the child of a WebcamCapture test";
  zindorapisv2::DeviceCameraConfig cam;
  cam.Channel = "cam1";
  cam.SourceConfig.emplace();
  cam.SourceConfig->SourceType = "Capture";
  if (const char* v = std::getenv(kChildSourceId)) cam.SourceConfig->SourceID = v;
  if (const char* v = std::getenv(kChildStreamType)) cam.SourceConfig->CaptureDeviceStreamType = v;
  if (const char* v = std::getenv(kChildResolution)) cam.SourceConfig->FrameResolution = v;

  tutil::ScopedFakeClock clock(tutil::FromUnixSeconds(1'800'000'000));
  tutil::ScopedLogCapture log;
  auto r = capture::getImage_Webcam_V4L2(cam);

  fs::path dir(out);
  {
    std::ofstream f(dir / "result.txt");
    f << (r ? "ok" : "error") << "\n" << (r ? "" : r.error().What()) << "\n"
      << std::chrono::duration_cast<std::chrono::milliseconds>(clock->TotalWaited()).count() << "\n";
  }
  if (r) WriteFile((dir / "payload.jpg").string(), *r);
  std::ofstream(dir / "log.txt") << log->Text();
}

TEST_F(WebcamCapture, DefaultsTakeMotionJpegAtTheLargestListedSizeAndSkipTheFirstFrame) {
  auto dev = StandardDevice();
  dev.push_back(Frame(MotionJpeg(320, 240)));   // discarded after the warm-up
  dev.push_back(Frame(MotionJpeg(1280, 720)));  // the one that is kept
  CaptureRun r = Run(dev, Settings{}, "/dev/video0");

  ASSERT_TRUE(r.ok) << r.error << "\n" << Events(r);
  Decoded d = Decode(r.payload);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);

  EXPECT_EQ(r.CountLog("CameraConfig: /dev/video0, Motion-JPEG, "), 1) << r.log;
  int formats = r.LogIndex("Available formats:");
  ASSERT_GE(formats, 0) << r.log;
  EXPECT_EQ(r.logLines[static_cast<std::size_t>(formats) + 1], "Motion-JPEG, YUYV 4:2:2, ");
  int sizes = r.LogIndex("Supported frame sizes for format: Motion-JPEG");
  ASSERT_GE(sizes, 0) << r.log;
  EXPECT_EQ(r.logLines[static_cast<std::size_t>(sizes) + 1], "320x240, 640x480, 1280x720, ");
  EXPECT_EQ(r.CountLog("Request: Motion-JPEG 1280x720"), 1) << r.log;
  EXPECT_EQ(r.CountLog("Result: Motion-JPEG 1280x720"), 1) << r.log;
  EXPECT_EQ(r.CountLog("Warmup delay.."), 1);
  EXPECT_EQ(r.CountLog("Skipping frame, remaining:  0"), 1) << r.log;
  EXPECT_EQ(r.CountLog("Wait frame.."), 2);
  EXPECT_EQ(r.CountLog("Got frm index:  1"), 1) << r.log;
  EXPECT_EQ(r.waitedMs, 3000) << "the warm-up is the only wait of our own";

  EXPECT_TRUE(r.HasEvent("s_fmt MJPG 1280x720")) << Events(r);
  EXPECT_TRUE(r.HasEvent("reqbufs 2")) << Events(r);
  EXPECT_EQ(r.CountEvents("dqbuf "), 2) << Events(r);
  EXPECT_EQ(r.CountEvents("poll ready 10000"), 2) << Events(r);
  ExpectDeviceReleased(r);
}

TEST_F(WebcamCapture, StreamTypeChoosesTheFormatByDescription) {
  struct Case {
    const char* name;
    std::optional<std::string> streamType;
    bool ok;
    std::string request;     // expected "Request:" line ("" when the capture fails before it)
    std::string logLine;     // a line the log must hold
    std::string error;       // expected error text when it fails
  } cases[] = {
      {"YUYV by its description", "YUYV 4:2:2", true, "Request: YUYV 4:2:2 640x480", "", ""},
      {"unknown description falls back", "Bayer RG10", true, "Request: Motion-JPEG 1280x720",
       "Format 'Bayer RG10' not found, attempting default", ""},
      {"listed but unsupported", "H.264", false, "", "", "Format is not supported 'H.264'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = StandardDevice();
    dev.insert(dev.begin(), "format H264 H.264");
    dev.push_back("size H264 1920x1080");
    if (c.streamType == "YUYV 4:2:2") {
      dev.push_back(Frame(MakeYUYV(640, 480)));
    } else {
      dev.push_back(Frame(MotionJpeg(1280, 720)));
    }
    CaptureRun r = Run(dev, Settings{.streamType = c.streamType});
    EXPECT_EQ(r.ok, c.ok) << r.error << "\n" << Events(r);
    if (!c.request.empty()) {
      EXPECT_EQ(r.CountLog(c.request), 1) << r.log;
    }
    if (!c.logLine.empty()) {
      EXPECT_EQ(r.CountLog(c.logLine), 1) << r.log;
    }
    if (!c.ok) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_TRUE(r.payload.empty());
    } else {
      EXPECT_TRUE(Decode(r.payload).ok);
    }
    ExpectDeviceReleased(r);
  }
}

TEST_F(WebcamCapture, FrameResolutionIsRequestedAsWrittenOrFallsBackToTheLargestSize) {
  struct Case {
    std::string resolution;
    std::string request;
    std::string setFormat;  // what the fake was asked for
  } cases[] = {
      {"640x480", "Request: Motion-JPEG 640x480", "s_fmt MJPG 640x480"},
      {"800x600", "Request: Motion-JPEG 800x600", "s_fmt MJPG 800x600"},  // not listed: asked for anyway
      {"640x", "Request: Motion-JPEG 1280x720", "s_fmt MJPG 1280x720"},
      {"640", "Request: Motion-JPEG 1280x720", "s_fmt MJPG 1280x720"},
      {"abc", "Request: Motion-JPEG 1280x720", "s_fmt MJPG 1280x720"},
      {"640x0", "Request: Motion-JPEG 1280x720", "s_fmt MJPG 1280x720"},
      {"", "Request: Motion-JPEG 1280x720", "s_fmt MJPG 1280x720"},
  };
  Bytes frame = MotionJpeg(640, 480);
  for (const Case& c : cases) {
    SCOPED_TRACE("FrameResolution '" + c.resolution + "'");
    auto dev = StandardDevice();
    dev.push_back(Frame(frame));
    CaptureRun r = Run(dev, Settings{.resolution = c.resolution});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.CountLog(c.request), 1) << r.log;
    EXPECT_TRUE(r.HasEvent(c.setFormat)) << Events(r);
  }
}

TEST_F(WebcamCapture, ResultLineShowsWhatTheDriverSetAndTheFrameIsReadThatWay) {
  // The driver picks the nearest size it has, and here a different format than asked for.
  auto dev = StandardDevice();
  dev.push_back("set-format YUYV");
  dev.push_back(Frame(MakeYUYV(320, 240)));
  CaptureRun r = Run(dev, Settings{.resolution = "300x200"});
  ASSERT_TRUE(r.ok) << r.error << "\n" << Events(r);
  EXPECT_EQ(r.CountLog("Request: Motion-JPEG 300x200"), 1) << r.log;
  EXPECT_EQ(r.CountLog("Result: YUYV 4:2:2 320x240"), 1) << r.log;
  Planes p = DecodePlanes(r.payload);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.subsamp, TJSAMP_422);
}

TEST_F(WebcamCapture, TimeOutsUseABudgetOfThree) {
  Bytes frame = MotionJpeg(320, 240);
  {
    SCOPED_TRACE("two time-outs, then frames");
    auto dev = StandardDevice();
    dev.insert(dev.end(), {"wait timeout", "wait timeout", Frame(frame)});
    CaptureRun r = Run(dev, Settings{});
    EXPECT_TRUE(r.ok) << r.error << "\n" << Events(r);
    EXPECT_EQ(r.CountLog("Webcam wait frame, retrying:  timeout waiting for frame"), 2) << r.log;
    EXPECT_EQ(r.CountEvents("poll timeout 10000"), 2) << Events(r);
    ExpectDeviceReleased(r);
  }
  {
    SCOPED_TRACE("three time-outs");
    auto dev = StandardDevice();
    dev.insert(dev.end(), {"wait timeout", "wait timeout", "wait timeout", Frame(frame)});
    CaptureRun r = Run(dev, Settings{});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Webcam wait frame, aborting: timeout waiting for frame");
    EXPECT_EQ(r.CountLog("Webcam wait frame, retrying:  timeout waiting for frame"), 2) << r.log;
    EXPECT_EQ(r.CountEvents("dqbuf "), 0);
    ExpectDeviceReleased(r);
  }
}

TEST_F(WebcamCapture, ZeroLengthFramesAreSkippedButBounded) {
  Bytes frame = MotionJpeg(320, 240);
  {
    SCOPED_TRACE("one empty frame between good ones");
    auto dev = StandardDevice();
    dev.insert(dev.end(), {Frame(frame), "frame-empty", Frame(frame)});
    CaptureRun r = Run(dev, Settings{});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.CountLog("Skipped zero-length frame"), 1) << r.log;
    EXPECT_EQ(r.CountEvents("dqbuf "), 3) << Events(r);
    ExpectDeviceReleased(r);
  }
  {
    SCOPED_TRACE("a device that only sends empty frames");
    auto dev = StandardDevice();
    dev.push_back("frame-empty");
    CaptureRun r = Run(dev, Settings{});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("zero-length"), std::string::npos) << r.error;
    EXPECT_EQ(r.CountLog("Skipped zero-length frame"), 5) << r.log;
    // Every empty buffer went back to the driver before the next wait.
    EXPECT_EQ(r.CountEvents("qbuf "), 2 + 1 + 5) << Events(r);
    ExpectDeviceReleased(r);
  }
}

TEST_F(WebcamCapture, EveryFailureReportsItsMessageAndClosesTheDevice) {
  Bytes good = MotionJpeg(320, 240);
  std::size_t sos = 0;
  for (const Segment& seg : Segments(good))
    if (seg.marker == 0xDA) sos = seg.offset;
  ASSERT_GT(sos, 0u);
  Bytes noScan(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(sos));
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(sos + (good.size() - sos) / 2));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string errorPrefix;
    std::string logLine;
    bool opened = true;
    std::vector<std::string> device = {};
  } cases[] = {
      {"open refused", {"fail open"}, "Error webcam open: ", "", false},
      {"not a capture device", {"fail querycap"}, "Error webcam open: ", ""},
      {"no supported format", {}, "No fromat found", "Format 'Motion-JPEG' not found, attempting default", true,
       {"format H264 H.264", "size H264 640x480"}},
      {"no size listed or configured", {}, "No matching frame size", "", true, {"format MJPG Motion-JPEG"}},
      {"format refused", {"fail s_fmt"}, "SetImageFormat return error: ", ""},
      {"buffers refused", {"fail reqbufs"}, "Error webcam start: ", ""},
      {"mapping refused", {"fail mmap"}, "Error webcam start: ", ""},
      {"stream refused", {"fail streamon"}, "Error webcam start: ", ""},
      {"wait fails", {"wait error"}, "Unknown error webcam wait frame: ", ""},
      {"device unplugged", {"wait hup"}, "Unknown error webcam wait frame: ", ""},
      {"skip fails", {"fail dqbuf"}, "Error webcam skip frame: ", "Error skipping frame: VIDIOC_DQBUF: Input/output error"},
      {"frame without scan", {"frame-empty", Frame(noScan)}, "Unable to decode mjpeg: ",
       "Error: SOS marker not found in JPEG frame"},
      {"frame cut short", {"frame-empty", Frame(truncated)}, "Unable to decode mjpeg: Premature end of JPEG file", ""},
      {"frame larger than the device delivers", {"frame-empty", Frame(MotionJpeg(1920, 1080))},
       "Unable to decode mjpeg: frame declares 1920x1080, more than the device's 1280x720", ""},
      {"driver switched to an unknown format", {"set-format H264", Frame(good)}, "Unsupported frame format",
       "Error reading frame format:  H264"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dev = c.device.empty() ? StandardDevice() : c.device;
    if (c.extra.empty() || !c.extra.front().starts_with("frame")) dev.push_back(Frame(good));
    dev.insert(dev.end(), c.extra.begin(), c.extra.end());
    CaptureRun r = Run(dev, Settings{});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with(c.errorPrefix)) << r.error;
    EXPECT_TRUE(r.payload.empty());
    if (!c.logLine.empty()) {
      EXPECT_EQ(r.CountLog(c.logLine), 1) << r.log;
    }
    if (c.opened) {
      ExpectDeviceReleased(r);
    } else {
      EXPECT_EQ(r.CountEvents("close"), 0);
    }
  }
}
