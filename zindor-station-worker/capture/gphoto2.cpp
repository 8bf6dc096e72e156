#include "capture/gphoto2.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "appidentity/appidentity.hpp"
#include "capture/channel.hpp"
#include "capture/file_search.hpp"
#include "tutil/argv.hpp"
#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/process.hpp"
#include "tutil/strings.hpp"

namespace capture {

namespace {

// The directory, the filename option and the JPEG path must agree: gphoto2 replaces %C with the
// extension of the downloaded file, so a JPEG lands at kOutputJpeg and a raw file beside it under
// its own extension. Changing one means changing all three.
constexpr const char* kOutputDir = "./output";
constexpr const char* kOutputFileOption = "--filename=./output/output.%C";
constexpr const char* kOutputJpeg = "./output/output.jpg";
constexpr const char* kCustomMethod = "CustomCommand";

// The settings made before the capture are undone after it in reverse order, focusmode2 first and
// controlmode last. Each line is one gphoto2 shell command and needs its newline.
const std::string kNikonScript =
    "set-config controlmode=1\nset-config focusmode2=4\ncapture-image-and-download\nset-config focusmode2=0\nset-config controlmode=0\n";
const std::string kNikonSlowScript =
    "wait-event 3s\nset-config controlmode=1\nset-config focusmode2=4\ncapture-image-and-download\nset-config focusmode2=0\nset-config controlmode=0\n";
// The viewfinder is switched on for the capture and off again by the last line, so a line added
// after the capture belongs before that one.
const std::string kLiveViewScript = "set-config viewfinder=1\ncapture-image-and-download\nset-config viewfinder=0\n";
const std::string kLiveViewSlowScript =
    "set-config viewfinder=1\nwait-event 1s\ncapture-image-and-download\nwait-event 500ms\nset-config viewfinder=0\n";

std::string JoinBlank(const std::vector<std::string>& v) { return tutil::Join(v, " "); }

// A list as the log shows it: its elements separated by blanks inside square brackets.
std::string ListText(const std::vector<std::string>& v) { return "[" + JoinBlank(v) + "]"; }

// What a run left behind. The exit code stays -1 when the process gave no usable one, and error is
// also set for a nonzero exit code, so callers need to test error only.
struct RunOutcome {
  std::string output;
  int exitCode = -1;
  std::optional<tutil::Error> error;
};

// Runs gphoto2 with the arguments (already split) and optional script, output combined.
RunOutcome RunGphoto2(const std::vector<std::string>& args, const std::string& script, tutil::Duration limit) {
  RunOutcome out;
  // Callers pass the time left until a deadline, which is zero or negative once it has passed;
  // then no process is started and the output stays empty.
  if (limit <= tutil::Duration::zero()) {
    out.error = tutil::Error("context deadline exceeded");
    return out;
  }
  tutil::ProcessOptions po;
  po.args.push_back("gphoto2");
  po.args.insert(po.args.end(), args.begin(), args.end());
  if (!script.empty()) po.stdinBytes = script;
  po.output = tutil::OutputMode::Combined;
  po.timeLimit = limit;
  tutil::ProcessResult pr = tutil::RunProcess(po);
  // The output is kept for failed runs too, because decodeGphoto2Error works from it.
  out.output = pr.output;
  out.exitCode = pr.exitCode;
  if (pr.error) {
    out.error = pr.error;
    out.exitCode = -1;
  } else if (pr.exitCode != 0) {
    out.error = tutil::Error(tutil::Sprintf("gphoto2 exit code error, ExitCode: %d", pr.exitCode));
  }
  return out;
}

void LogOutputBlock(const std::string& output) {
  tutil::Log("---------- start of gphoto2 output ----------");
  tutil::Log(output);
  tutil::Log("---------- end of gphoto2 output ----------");
}

tutil::Result<Bytes> ReadFileBytes(const std::string& path) {
  auto text = tutil::ReadFile(path);  // "open <path>: <reason>" when it fails
  if (!text) return std::unexpected(text.error());
  return Bytes(text->begin(), text->end());
}

// Clears both halves of the learnt state, the method and the focus mode it was learnt for;
// chooseMethod needs both to use it.
void ClearLearned(CaptureChannel& ch) {
  ch.captureMethodLearned.store(std::nullopt);
  ch.captureMethodLearnedState.store(std::nullopt);
}

}  // namespace

Gphoto2Limits& Gphoto2CaptureLimits() {
  static Gphoto2Limits limits;
  return limits;
}

Gphoto2Method Gphoto2MethodFor(const std::string& name) {
  if (name == "Auto") return {name, {"--capture-image-and-download"}, "", "AutoSlow"};
  if (name == "AutoSlow") return {name, {"--wait-event=2s", "--capture-image-and-download"}, "", ""};
  // gphoto2 carries out its options in the order given, so the second eosremoterelease setting
  // comes only after the wait for the new file. An element may hold two words, as "--set-config
  // eosremoterelease=5" does; runMethodOnce splits them later.
  if (name == "ManualCanon") {
    return {name,
            {"--set-config eosremoterelease=5", "--wait-event-and-download=FILEADDED", "--set-config eosremoterelease=4"},
            "",
            "ManualCanonSlow"};
  }
  if (name == "ManualCanonSlow") {
    return {name,
            {"--wait-event=4s", "--set-config eosremoterelease=5", "--wait-event-and-download=FILEADDED",
             "--set-config eosremoterelease=4"},
            "",
            ""};
  }
  if (name == "ManualNikon") return {name, {}, kNikonScript, "ManualNikonSlow"};
  if (name == "ManualNikonSlow") return {name, {}, kNikonSlowScript, ""};
  // Both names share one script, but each result keeps the name it was asked for. captureSucceeded
  // compares that name with the configured one, so an alias must not be replaced by its twin here.
  if (name == "ManualLiveView" || name == "Manual") return {name, {}, kLiveViewScript, "ManualNikon"};
  if (name == "ManualLiveViewSlow") return {name, {}, kLiveViewSlowScript, ""};
  return {name, {"--capture-image-and-download"}, "", ""};
}

// The elements are not yet single arguments: a device id or a custom command may hold several
// words, and the list has to be joined and split again before it runs. Without --force-overwrite
// gphoto2 would ask before replacing an existing file.
std::vector<std::string> Gphoto2MethodArgs(const Gphoto2Method& m, const std::string& deviceId) {
  std::vector<std::string> args;
  if (!deviceId.empty()) args.push_back(deviceId);
  if (!m.script.empty()) args.push_back("--shell");
  args.push_back("--force-overwrite");
  args.push_back(kOutputFileOption);
  args.insert(args.end(), m.args.begin(), m.args.end());
  return args;
}

// For example, --camera "Canon EOS 5D" has its first blank after --camera, and the rest without
// its quotes is Canon EOS 5D.
std::string ExpectedCameraName(const std::string& captureDeviceId) {
  std::string id = tutil::Trim(captureDeviceId, " ");
  size_t blank = id.find(' ');
  if (blank == std::string::npos) return "";
  return tutil::Trim(id.substr(blank + 1), " \"");
}

SourceError decodeGphoto2Error(const std::string& output) {
  std::string text = tutil::ToLower(tutil::Trim(output, "\n\r "));
  if (text.find("*** error") == std::string::npos) return SourceError::General;
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  if (has("no camera found") || has("could not detect any camera")) return SourceError::CameraNotFound;
  if (has("out of focus")) return SourceError::UnableToFocus;
  if (has("ptp session already opened") || has("could not claim the usb device")) return SourceError::CameraBusy;
  if (has("ptp i/o error")) return SourceError::PTPIO;
  return SourceError::General;
}

Gphoto2CommandResult ExecGphoto2Command(const std::string& label, const std::string& commandText, bool returnOutput) {
  return ExecGphoto2CommandWithin(label, commandText, returnOutput, Gphoto2CaptureLimits().commandLimit);
}

Gphoto2CommandResult ExecGphoto2CommandWithin(const std::string& label, const std::string& commandText, bool returnOutput,
                                              tutil::Duration limit) {
  Gphoto2CommandResult res;
  tutil::Logf("---------- start of %s: '%s' ----------", label, commandText);
  const bool isScript = commandText.find('\n') != std::string::npos;
  std::string trimmed = isScript ? commandText : tutil::Trim(commandText, "\n\r ");
  struct EndBanner {
    const std::string& label;
    const std::string& text;
    ~EndBanner() { tutil::Logf("---------- end of %s: '%s' ----------", label, text); }
  } endBanner{label, trimmed};

  std::vector<std::string> args;
  std::string script;
  std::optional<tutil::Error> argErr;
  if (isScript) {
    args = {"--shell"};
    script = commandText;
  } else {
    auto split = tutil::ToArgv(trimmed);
    if (split) args = *split;
    else argErr = split.error();
  }
  tutil::Log(ListText(args));

  RunOutcome run;
  if (argErr) run.error = argErr;
  else run = RunGphoto2(args, script, limit);

  std::string argsText = isScript ? "--shell" : trimmed;
  if (run.error) {
    SourceError cls = decodeGphoto2Error(run.output);
    tutil::LogErrorf("gphoto2 custom command error, SourceError: %s, ExitCode: %d, Err: %s", cls, run.exitCode, *run.error);
    LogOutputBlock(run.output);
    tutil::Logf("gphoto2 args: '%s'", argsText);
    if (isScript) tutil::Logf("gphoto2 command:\n'%s'", commandText);
    res.sourceError = SourceError::General;
    res.error = run.error;
    return res;
  }
  tutil::Log("gphoto2 custom command success:");
  LogOutputBlock(run.output);
  tutil::Logf("gphoto2 args: '%s'", argsText);
  if (isScript) tutil::Logf("gphoto2 command:\n'%s'", commandText);
  res.sourceError = SourceError::None;
  if (returnOutput) res.output = run.output;
  return res;
}

bool ResetGPhoto2() {
  tutil::Log("Resetting gphoto2..");
  std::string platform = appidentity::GetAppPlatform();
  std::string program;
  if (platform == "linux") program = "gphoto2";
  else if (platform == "windows") program = "./gphoto2.exe";
  if (program.empty()) {
    tutil::LogErrorln("Error resetting gphoto2,", tutil::Error("no camera driver reset on platform " + platform));
    return false;
  }
  tutil::ProcessOptions po;
  po.args = {program, "--reset"};
  po.output = tutil::OutputMode::Inherit;
  po.timeLimit = Gphoto2CaptureLimits().resetLimit;
  tutil::ProcessResult pr = tutil::RunProcess(po);
  std::optional<tutil::Error> err = pr.error;
  if (!err && pr.exitCode != 0) err = tutil::Error(tutil::Sprintf("exit status %d", pr.exitCode));
  if (err) {
    tutil::LogErrorln("Error resetting gphoto2,", *err);
    return false;
  }
  return true;
}

CaptureResult dslrAutoFocus(const DslrSettings& s) {
  // Without a device id the text starts with a blank, which is trimmed before the command is
  // split.
  std::string cmd = s.captureDeviceId.value_or("") + " --set-config autofocusdrive=1 --wait-event=5s";
  auto r = ExecGphoto2Command("autofocus command", cmd, false);
  CaptureResult out;
  out.sourceError = r.sourceError;
  out.error = r.error;
  return out;
}

CaptureResult dslrCustomCommand(const DslrSettings& s) {
  CaptureResult out;
  // With no command configured nothing runs, and the result is returned as constructed.
  if (!s.customCommandValue) return out;
  auto r = ExecGphoto2Command("custom gphoto2 command", *s.customCommandValue, false);
  out.sourceError = r.sourceError;
  out.error = r.error;
  return out;
}

namespace {

// The method of this capture: the configured command, else the method learnt for the
// configured focus mode, else the configured focus mode's own.
Gphoto2Method chooseMethod(CaptureChannel& channel, const DslrSettings& s, bool custom,
                           const std::string& configured) {
  // The caller sets custom only when the command value is present and not empty, which makes the
  // dereference valid. The method gets no fallback.
  if (custom) {
    const std::string& text = *s.captureCommandValue;
    Gphoto2Method method;
    method.name = kCustomMethod;
    if (text.find('\n') != std::string::npos) method.script = text;
    else method.args = {text};
    return method;
  }
  auto learned = channel.captureMethodLearned.load();
  auto learnedState = channel.captureMethodLearnedState.load();
  // A method learnt under another focus mode is ignored. For example, "AutoSlow" learnt for "Auto"
  // is not used once the configured mode is "ManualCanon".
  if (learned && learnedState && *learnedState == configured) {
    tutil::Logf("Using learned captureMethod: %s", *learned);
    return Gphoto2MethodFor(*learned);
  }
  return Gphoto2MethodFor(configured);
}

// The failure when the named camera is not attached. The check is part of the capture: it runs
// within what is left of the capture's limit.
std::optional<CaptureResult> cameraNotAttached(const std::string& deviceId, const std::string& methodName,
                                               const Gphoto2Limits& limits, tutil::MonoTime deadline) {
  auto check = ExecGphoto2CommandWithin("camera check", "--auto-detect", true,
                                        std::min(limits.commandLimit, tutil::Sub(deadline, tutil::MonoNow())));
  if (check.error) {
    return CaptureResult::Failure(
        SourceError::General,
        tutil::Sprintf("Camera '%s', not found, reset remove or update selected camera!", deviceId));
  }
  std::string expected = ExpectedCameraName(deviceId);
  if (expected.empty() || check.output.value_or("").find(expected) == std::string::npos) {
    CaptureResult r = CaptureResult::Failure(
        SourceError::General,
        tutil::Sprintf("Camera '%s', not found, reset remove or update selected camera! Expecting '%s'", deviceId,
                       expected));
    r.captureMethod = methodName;
    return r;
  }
  return std::nullopt;
}

struct CaptureRun {
  RunOutcome run;  // its error also covers a JPEG that could not be read
  Bytes payload;
};

// Runs the method once within what is left of the capture's limit and reads the JPEG it leaves,
// which is removed either way.
CaptureRun runMethodOnce(const Gphoto2Method& method, const std::vector<std::string>& listed, tutil::MonoTime deadline) {
  CaptureRun out;
  auto split = tutil::ToArgv(JoinBlank(listed));
  if (!split) {
    out.run.error = split.error();
  } else {
    (void)tutil::MkdirAll(kOutputDir);
    out.run = RunGphoto2(*split, method.script, tutil::Sub(deadline, tutil::MonoNow()));
  }
  if (!out.run.error) {
    auto data = ReadFileBytes(kOutputJpeg);
    if (data) {
      out.payload = std::move(*data);
    } else {
      tutil::LogErrorln("gphoto2, unable to read jpeg payload,", data.error());
      out.run.error = data.error();
    }
  }
  std::error_code ec;
  std::filesystem::remove(kOutputJpeg, ec);
  return out;
}

void logCaptureError(const Gphoto2Method& method, SourceError cls, int attempt, const RunOutcome& run,
                     const std::vector<std::string>& listed) {
  tutil::LogErrorf("gphoto2 capture error, CaptureMethod: %s, SourceError: %s, Attempt: %d, ExitCode: %d, Err: %s", method.name,
              cls, attempt, run.exitCode, *run.error);
  LogOutputBlock(run.output);
  tutil::Logf("gphoto2 args: '%s'", ListText(listed));
  if (!method.script.empty()) tutil::Logf("gphoto2 command:\n '%s'", method.script);
}

// A failed method is followed by its slower fallback, twice at most, unless no camera was found.
bool fallsBack(bool custom, int attempt, SourceError cls, const Gphoto2Method& method) {
  return !custom && attempt <= 2 && cls != SourceError::CameraNotFound && !method.fallback.empty();
}

// The frame with the raw file the camera may have left beside it. A fallback that worked is
// learnt for the configured focus mode; the configured method or a command forgets what was learnt.
CaptureResult captureSucceeded(CaptureChannel& channel, Bytes payload, const std::string& methodName,
                               bool custom, const std::string& configured) {
  CaptureResult r = CaptureResult::Success(std::move(payload));
  auto raw = filePathFindMostRecentAny(kOutputDir);
  if (!raw) tutil::LogErrorln("gphoto2, error finding raw,", raw.error());
  else if (raw->path) r.rawFilePath = *raw->path;
  if (custom || methodName == configured) {
    ClearLearned(channel);
  } else {
    channel.captureMethodLearnedState.store(configured);
    channel.captureMethodLearned.store(methodName);
  }
  r.captureMethod = methodName;
  return r;
}

}  // namespace

CaptureResult dslrCapture(CaptureChannel& channel, const DslrSettings& s) {
  const Gphoto2Limits limits = Gphoto2CaptureLimits();
  const tutil::MonoTime deadline = tutil::Add(tutil::MonoNow(), limits.captureLimit);
  const std::string deviceId = s.captureDeviceId.value_or("");
  const bool custom = s.captureCommandValue.has_value() && !s.captureCommandValue->empty();
  const std::string configured = s.focusMode.value_or("Auto");

  Gphoto2Method method = chooseMethod(channel, s, custom, configured);
  for (int attempt = 1;; attempt++) {
    if (!custom && !deviceId.empty()) {
      if (auto missing = cameraNotAttached(deviceId, method.name, limits, deadline)) return std::move(*missing);
    }

    const std::vector<std::string> listed = Gphoto2MethodArgs(method, custom ? std::string() : deviceId);
    CaptureRun capture = runMethodOnce(method, listed, deadline);
    if (!capture.run.error) return captureSucceeded(channel, std::move(capture.payload), method.name, custom, configured);

    const SourceError cls = decodeGphoto2Error(capture.run.output);
    logCaptureError(method, cls, attempt, capture.run, listed);
    if (fallsBack(custom, attempt, cls, method)) {
      method = Gphoto2MethodFor(method.fallback);
      tutil::Logf("Attempting CaptureMethod: '%s'", method.name);
      tutil::WaitFor(limits.fallbackPause);
      continue;
    }
    ClearLearned(channel);
    CaptureResult r = CaptureResult::Failure(cls, *capture.run.error);
    r.captureMethod = method.name;
    return r;
  }
}

}  // namespace capture
