// Callback commands with real small programs, and the reboot request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "capture/callbacks.hpp"
#include "capture_fixture.hpp"
#include "support/emulation.hpp"

namespace {

using capturetest::CaptureTestBase;
using zindorapisv2::ExternalCallbackConfig;

// Runs real shell scripts from the scratch folder, so exit codes, output and time limits come from
// actual processes, and the results are checked mainly through the captured log.
class CallbackTest : public CaptureTestBase {
 protected:
  // A shell script in the scratch folder, made executable.
  std::string Script(const std::string& name, const std::string& body) {
    // The interpreter line together with the execute permission set below lets the file itself
    // serve as CommandPath.
    std::string p = work_.WriteFile(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Options left out stay absent, which is not the same as empty: absent arguments pass nothing,
  // while "" passes one empty argument.
  static ExternalCallbackConfig Cmd(std::optional<std::string> path, std::optional<std::string> args = std::nullopt,
                                    std::optional<std::string> maxExec = std::nullopt) {
    ExternalCallbackConfig c;
    c.CommandPath = std::move(path);
    c.CommandArgs = std::move(args);
    c.MaxExecTime = std::move(maxExec);
    return c;
  }
};

// The limit is clamped to 1 to 300 s, and text that is not wholly a number falls back to 30 s. So
// "0.5" is raised to 1 s, "2.5" stays 2500 ms, and "7s" gives 30 s rather than 7 s.
TEST(CallbackLimitTest, MaxExecTimeTable) {
  using namespace std::chrono_literals;
  const std::vector<std::pair<std::optional<std::string>, tutil::Duration>> cases = {
      {std::nullopt, 30s}, {"abc", 30s},     {"30", 30s},  {"0", 1s},      {"0.5", 1s}, {"1000", 300s},
      {"2.5", 2500ms},     {"", 30s},        {"-4", 1s},   {"7s", 30s},    {"+3", 3s},  {"300.0", 300s},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(capture::CallbackTimeLimit(in), want) << in.value_or("(absent)");
}

// There is no shell-like quoting. Two blanks in a row produce an empty argument between them, and
// quotation marks stay part of the text, so "port 2" in quotes becomes two arguments.
TEST(CallbackArgsTest, SplitAtEverySingleBlank) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::optional<std::string>, V>> cases = {
      {std::nullopt, V{}},
      {"", V{""}},
      {"a  b", V{"a", "", "b"}},
      {"on \"port 2\"", V{"on", "\"port", "2\""}},
      {" x ", V{"", "x", ""}},
      {"single", V{"single"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(capture::CallbackArgs(in), want) << in.value_or("(absent)");
}

TEST_F(CallbackTest, ExitStatusIsReturnedAndLogged) {
  // The script puts each argument in brackets so that the empty one made by the double blank shows
  // up as "[]".
  std::string p = Script("power.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; echo oops >&2; exit 3\n");
  int code = capture::performCallback("PowerUp", "Capture", Cmd(p, "a  b"));
  EXPECT_EQ(code, 3);
  auto lines = log_->Lines();
  // An assertion rather than an expectation, because front() and back() below are undefined on an
  // empty list.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "---------- start of callback: PowerUp, Capture ----------");
  EXPECT_TRUE(HasLine("Error exec 'PowerUp' event, ExitCode: 3, Err: exit status 3, Output:"));
  EXPECT_TRUE(log_->Contains("[a][][b]"));
  EXPECT_TRUE(log_->Contains("oops"));  // standard error is collected too
  EXPECT_EQ(lines.back(), "---------- end of callback: PowerUp, Capture ----------");
}

TEST_F(CallbackTest, SuccessIsLoggedWithItsOutput) {
  std::string p = Script("down.sh", "echo switched off\n");
  EXPECT_EQ(capture::performCallback("PowerDown", "Sleep", Cmd(p)), 0);
  EXPECT_TRUE(HasLine("Success exec 'PowerDown' event, ExitCode: 0, Output:"));
  EXPECT_TRUE(log_->Contains("switched off"));
}

// What a power callback printed is outside text: one escaped excerpt, so it can never start a log
// line of its own.
TEST_F(CallbackTest, PowerCallbackOutputIsOneEscapedExcerpt) {
  std::string p = Script("chatty.sh", "printf 'switched\\n2026/12/19 03:15:51 forged'; printf '%0700d' 0\n");
  EXPECT_EQ(capture::performCallback("PowerUp", "Capture", Cmd(p)), 0);
  EXPECT_FALSE(HasLine("2026/12/19 03:15:51 forged"));
  EXPECT_TRUE(log_->Contains("switched\\n2026/12/19 03:15:51 forged000")) << log_->Text();
  EXPECT_TRUE(log_->Contains("... (735 bytes)")) << log_->Text();
}

// An empty path and an absent one both return 0, the same code as a successful run. Comparing the
// whole log shows that no success or error line is written either.
TEST_F(CallbackTest, EmptyCommandPathRunsNothing) {
  for (auto path : {std::optional<std::string>(""), std::optional<std::string>()}) {
    log_->Clear();
    EXPECT_EQ(capture::performCallback("PowerDown", "Shutdown", Cmd(path)), 0);
    EXPECT_EQ(log_->Lines(), (std::vector<std::string>{"---------- start of callback: PowerDown, Shutdown ----------",
                                                       "No callback configured.",
                                                       "---------- end of callback: PowerDown, Shutdown ----------"}));
  }
}

TEST_F(CallbackTest, SleepingProgramIsKilledAtTheLimit) {
  std::string p = Script("hang.sh", "echo started; sleep 30\n");
  // Uses the real steady clock, because the script runs in real time while the fixture's clock is
  // fake.
  auto t0 = std::chrono::steady_clock::now();
  int code = capture::performCallback("PowerUp", "UserRequested", Cmd(p, std::nullopt, "0.2"));  // clamped to 1 s
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(code, -1);
  // At least 900 ms shows that 0.2 s was raised to 1 s, and staying under 10 s shows that the
  // script's 30 s sleep was cut short.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(log_->Contains("Error exec 'PowerUp' event, ExitCode: -1, Err: "));
}

// A program that cannot be started returns the same -1 as one killed at its limit, so only the Err
// text in the log can tell them apart.
TEST_F(CallbackTest, MissingProgramGivesMinusOne) {
  if (testsupport::SpawnIsEmulatedFork()) GTEST_SKIP() << testsupport::kEmulatedForkReason;
  EXPECT_EQ(capture::performCallback("PowerUp", "Capture", Cmd(work_.Sub("no-such-program"))), -1);
  EXPECT_TRUE(log_->Contains("Error exec 'PowerUp' event, ExitCode: -1, Err: "));
}

TEST_F(CallbackTest, CaptureCallbackStdoutIsTheImage) {
  std::string p = Script("snap.sh", "printf '\\377\\330%s\\377\\331' \"$1\"; echo noise >&2\n");
  auto sc = capturetest::SourceOfType("Callback");
  sc.CallbackType = "ImageInStdout";
  sc.CallbackConfig = Cmd(p, "frame");
  auto r = capture::getImage_Callback(sc);
  ASSERT_TRUE(r.Ok()) << r.ErrorText();
  EXPECT_EQ(capture::ToText(r.payload), "\xff\xd8" "frame\xff\xd9");
  EXPECT_EQ(r.sourceError, capture::SourceError::None);
  EXPECT_TRUE(HasLine("Success exec 'CaptureCallback' event, ExitCode: 0, OutputLen: 9"));

  sc.CallbackConfig = Cmd(Script("empty.sh", "exit 0\n"));
  auto empty = capture::getImage_Callback(sc);
  EXPECT_TRUE(empty.Ok());
  EXPECT_TRUE(empty.payload.empty());

  sc.CallbackConfig = Cmd(Script("fail.sh", "echo partial; exit 1\n"));
  auto failed = capture::getImage_Callback(sc);
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.sourceError, capture::SourceError::General);
  EXPECT_TRUE(failed.payload.empty());
  EXPECT_TRUE(HasLine("Error exec 'CaptureCallback' event, ExitCode: 1, Err: exit status 1, Output:"));
}

// A failing capture command's reason is what it printed on standard error: the error line and the
// capture's error carry it as an excerpt (bounded, control characters escaped); what it printed on
// standard output (a partial image) stays out of the error.
TEST_F(CallbackTest, FailingCaptureCallbackTellsItsStandardError) {
  struct Case {
    std::string script;
    std::string reason;  // as the error shows it
  };
  const std::string longLine(600, 'e');
  const Case cases[] = {
      {"printf '\\377\\330partial'; echo 'permission denied on /dev/bus/usb/001/004' >&2; exit 2\n",
       "exit status 2, Stderr: permission denied on /dev/bus/usb/001/004"},
      {"printf 'line one\\nline two' >&2; exit 3\n", "exit status 3, Stderr: line one\\nline two"},
      {"printf '" + longLine + "' >&2; exit 4\n", "exit status 4, Stderr: " + longLine.substr(0, 512) + "... (600 bytes)"},
      {"exit 5\n", "exit status 5"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    log_->Clear();
    auto sc = capturetest::SourceOfType("Callback");
    sc.CallbackType = "ImageInStdout";
    sc.CallbackConfig = Cmd(Script("fail" + std::to_string(n++) + ".sh", c.script));
    auto r = capture::getImage_Callback(sc);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.sourceError, capture::SourceError::General);
    EXPECT_EQ(r.ErrorText(), c.reason);
    const std::string code = c.reason.substr(12, 1);
    EXPECT_TRUE(HasLine("Error exec 'CaptureCallback' event, ExitCode: " + code + ", Err: " + c.reason + ", Output:"))
        << log_->Text();
    EXPECT_EQ(r.ErrorText().find("partial"), std::string::npos);
  }
}

// The standard output of a capture callback is bounded like a snapshot: 64 MiB is taken, one byte
// more fails the capture with a clear error instead of being collected without end.
TEST_F(CallbackTest, CaptureCallbackOutputIsBoundedAt64MiB) {
  constexpr size_t kBound = 64u * 1024u * 1024u;
  auto sc = capturetest::SourceOfType("Callback");
  sc.CallbackType = "ImageInStdout";
  sc.CallbackConfig = Cmd("/usr/bin/head", "-c " + std::to_string(kBound) + " /dev/zero");
  auto atBound = capture::getImage_Callback(sc);
  ASSERT_TRUE(atBound.Ok()) << atBound.ErrorText();
  EXPECT_EQ(atBound.payload.size(), kBound);

  sc.CallbackConfig = Cmd(Script("big.sh", "head -c " + std::to_string(kBound + 1) + " /dev/zero\nsleep 60\n"));
  auto past = capture::getImage_Callback(sc);
  ASSERT_FALSE(past.Ok());
  EXPECT_EQ(past.sourceError, capture::SourceError::General);
  EXPECT_TRUE(past.payload.empty());
  EXPECT_EQ(past.ErrorText(), "killed after writing more than 67108864 bytes of output");
  EXPECT_TRUE(log_->Contains("Error exec 'CaptureCallback' event, ExitCode: -1, Err: killed after writing more than "
                             "67108864 bytes of output, Output:"));
}

TEST_F(CallbackTest, CaptureCallbackConfigurationChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::optional<ExternalCallbackConfig> config;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"no config", "ImageInStdout", std::nullopt, "Missing callback command path"},
      {"no command path", "ImageInStdout", Cmd(std::nullopt), "Missing callback command path"},
      {"no type", std::nullopt, Cmd("/bin/true"), "Missing callback command path"},
      {"other type", "ImageInFile", Cmd("/bin/true"), "Unsupported callback type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = capturetest::SourceOfType("Callback");
    sc.CallbackType = c.type;
    sc.CallbackConfig = c.config;
    auto r = capture::getImage_Callback(sc);
    EXPECT_EQ(r.ErrorText(), c.wantError);
    EXPECT_EQ(r.sourceError, capture::SourceError::Ignore);
  }
}

TEST_F(CallbackTest, RebootStartsTheCommandWithoutWaiting) {
  std::string marker = work_.Sub("reboot-args");
  // The arguments go to a temporary name that is then renamed in the same folder, so once the
  // marker exists its content is complete.
  std::string p = Script("fake-systemctl", "echo \"$@\" > '" + marker + ".tmp'; mv '" + marker + ".tmp' '" + marker + "'\n");
  capture::Device_Reboot_Handler({.program = p});
  // Checked before waiting for the marker: the request is logged once the command has started, not
  // when it has finished.
  EXPECT_EQ(log_->Lines(), (std::vector<std::string>{"Rebooting device..", "Device reboot requested."}));
  // Polls for up to 500 x 10 ms = 5 s of real time. If the marker never appears, ReadAll gives ""
  // and the comparison below fails.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(capturetest::ReadAll(marker), "--no-wall reboot\n");

  // The skip covers only the missing program below, as the checks above have already run by now.
  if (testsupport::SpawnIsEmulatedFork()) GTEST_SKIP() << testsupport::kEmulatedForkReason;
  log_->Clear();
  capture::Device_Reboot_Handler({.program = work_.Sub("missing-systemctl")});
  EXPECT_TRUE(log_->Contains("Reboot error,"));
  EXPECT_FALSE(log_->Contains("Device reboot requested."));
}

}  // namespace
