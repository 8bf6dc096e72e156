#include "capture/callbacks.hpp"

#include <charconv>
#include <cmath>

#include "tutil/excerpt.hpp"
#include "tutil/log.hpp"
#include "tutil/strings.hpp"
#include "tutil/process.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace capture {

namespace {

// The outcome of a finished run: the runner's own error, or the non-zero exit status.
tutil::Status RunStatus(const tutil::ProcessResult& pr) {
  // The runner's own error comes first because it tells more than the exit code that goes with it.
  if (pr.error) return tutil::Fail(*pr.error);
  if (pr.exitCode != 0) return tutil::Fail(tutil::Sprintf("exit status %d", pr.exitCode));
  return {};
}

// The standard output of a capture callback is the frame: bounded like a network-camera snapshot.
constexpr size_t kMaxCaptureOutputBytes = 64u * 1024u * 1024u;

tutil::ProcessResult RunCallback(const zindorapisv2::ExternalCallbackConfig& config, tutil::OutputMode mode,
                                 size_t maxOutputBytes = 0) {
  tutil::ProcessOptions po;
  po.maxOutputBytes = maxOutputBytes;
  po.args.push_back(config.CommandPath.value_or(""));
  auto args = CallbackArgs(config.CommandArgs);
  po.args.insert(po.args.end(), args.begin(), args.end());
  po.output = mode;
  po.timeLimit = CallbackTimeLimit(config.MaxExecTime);
  return tutil::RunProcess(po);
}

}  // namespace

// Text that is not entirely a number leaves the default: "10s" and " 10" both give 30 seconds.
// "0.2" is raised to 1, and "2.5" is kept as it is.
tutil::Duration CallbackTimeLimit(const std::optional<std::string>& maxExecTime) {
  double secs = 30;
  if (maxExecTime) {
    std::string_view t = *maxExecTime;
    // std::from_chars does not accept a leading plus sign, so one is taken off: "+5" gives 5,
    // while "++5" still fails and gives 30.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // "nan" parses as a number but compares false with both limits, so it would slip through the
    // clamp; "inf" may pass, as it is cut to 300.
    if (!t.empty() && ec == std::errc() && ptr == t.data() + t.size() && !std::isnan(v)) secs = v;
  }
  // The clamp comes before the conversion, since a huge value would not fit the integer duration.
  if (secs < 1) secs = 1;
  if (secs > 300) secs = 300;
  return std::chrono::duration_cast<tutil::Duration>(std::chrono::duration<double>(secs));
}

// "a  b" with two blanks gives "a", "" and "b". A text that is present but empty gives one empty
// argument, unlike an absent one, which gives none.
std::vector<std::string> CallbackArgs(const std::optional<std::string>& commandArgs) {
  std::vector<std::string> out;
  if (!commandArgs) return out;
  const std::string& s = *commandArgs;
  size_t start = 0;
  while (true) {
    size_t blank = s.find(' ', start);
    // The rest after the last blank is an argument too, even when it is empty, as with a trailing
    // blank.
    if (blank == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, blank - start));
    start = blank + 1;
  }
  return out;
}

int performCallback(const std::string& eventName, const std::string& eventReason,
                    const zindorapisv2::ExternalCallbackConfig& config) {
  tutil::Logf("---------- start of callback: %s, %s ----------", eventName, eventReason);
  struct EndBanner {
    const std::string& e;
    const std::string& r;
    ~EndBanner() { tutil::Logf("---------- end of callback: %s, %s ----------", e, r); }
  } end{eventName, eventReason};

  if (!config.CommandPath || config.CommandPath->empty()) {
    tutil::Log("No callback configured.");
    return 0;
  }
  tutil::ProcessResult pr = RunCallback(config, tutil::OutputMode::Combined);
  const auto st = RunStatus(pr);
  if (!st) {
    tutil::LogErrorf("Error exec '%s' event, ExitCode: %d, Err: %s, Output:", eventName, pr.exitCode, st.error());
  } else {
    tutil::Logf("Success exec '%s' event, ExitCode: %d, Output:", eventName, pr.exitCode);
  }
  tutil::Log(st ? tutil::LogPriority::Info : tutil::LogPriority::Error, tutil::Excerpt(pr.output));
  return pr.exitCode;
}

CallbackOutput performCallbackReadStdout(const std::string& eventName, const zindorapisv2::ExternalCallbackConfig& config) {
  CallbackOutput out;
  tutil::ProcessResult pr = RunCallback(config, tutil::OutputMode::Separate, kMaxCaptureOutputBytes);
  out.exitCode = pr.exitCode;
  if (auto st = RunStatus(pr); !st) {
    // Standard output is the image; the reason of a failure is what the command said on standard
    // error.
    tutil::Error err = st.error();
    const std::string said = tutil::Trim(pr.errorOutput);
    if (!said.empty()) err = tutil::Error(err.What() + ", Stderr: " + tutil::Excerpt(said));
    tutil::LogErrorf("Error exec '%s' event, ExitCode: %d, Err: %s, Output:", eventName, pr.exitCode, err);
    tutil::LogError(tutil::Excerpt(pr.output));
    out.error = err;
    return out;
  }
  tutil::Logf("Success exec '%s' event, ExitCode: %d, OutputLen: %d", eventName, pr.exitCode, pr.output.size());
  out.payload = ToBytes(pr.output);
  return out;
}

CaptureResult getImage_Callback(const zindorapisv2::DeviceSourceConfig& source) {
  if (!source.CallbackConfig || !source.CallbackConfig->CommandPath || !source.CallbackType) {
    return CaptureResult::Failure(SourceError::Ignore, "Missing callback command path");
  }
  if (*source.CallbackType != "ImageInStdout") {
    return CaptureResult::Failure(SourceError::Ignore, "Unsupported callback type");
  }
  CallbackOutput out = performCallbackReadStdout("CaptureCallback", *source.CallbackConfig);
  if (out.error) return CaptureResult::Failure(SourceError::General, *out.error);
  return CaptureResult::Success(std::move(out.payload));
}

void Device_Reboot_Handler(const RebootOptions& options) {
  tutil::Log("Rebooting device..");
  tutil::ProcessOptions po;
  po.args = {options.program, "--no-wall", "reboot"};
  po.output = tutil::OutputMode::Discard;
  auto pid = tutil::StartProcess(po);
  if (!pid) {
    tutil::LogErrorln("Reboot error,", pid.error());
    return;
  }
  tutil::Log("Device reboot requested.");
}

}  // namespace capture
