// DSLR capture through the gphoto2 command-line program: capture methods with their arguments and
// shell scripts, the fallback to slower methods, the learned method, the camera check, output
// classification, and the autofocus, custom and reset commands. gphoto2 always runs through the
// process runner with an argument list, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/capture_result.hpp"
#include "tutil/time.hpp"

namespace capture {

struct CaptureChannel;  // capture/channel.hpp

// The DSLR settings of a channel's source configuration.
struct DslrSettings {
  std::optional<std::string> captureDeviceId;     // CaptureDevice_Id: gphoto2 options selecting the camera
  std::optional<std::string> focusMode;           // FocusMode: the configured capture method
  std::optional<std::string> captureCommandValue;  // CaptureCommand_Value: replaces the method
  std::optional<std::string> customCommandValue;   // CustomCommand_Value: the service's custom command
};

// One capture method: what follows the two fixed options, the shell script (empty for methods
// without one) and the slower method tried next (empty for none).
struct Gphoto2Method {
  std::string name;
  std::vector<std::string> args;
  std::string script;
  std::string fallback;
};

// The method of the given name; unknown names behave as "Auto" without a fallback.
Gphoto2Method Gphoto2MethodFor(const std::string& name);

// The argument list of a method before splitting: the fixed options and the method's arguments
// ("--shell" first for scripted methods), with deviceId in front when not empty.
std::vector<std::string> Gphoto2MethodArgs(const Gphoto2Method& m, const std::string& deviceId);

// The camera name that "--auto-detect" must list for a CaptureDevice_Id: the text after the first
// blank, without surrounding blanks and double quotes ("" when there is no blank).
std::string ExpectedCameraName(const std::string& captureDeviceId);

SourceError decodeGphoto2Error(const std::string& output);

struct Gphoto2CommandResult {
  std::optional<std::string> output;  // with returnOutput, on success
  SourceError sourceError = SourceError::None;
  std::optional<tutil::Error> error;
};

// Runs one gphoto2 command outside the capture methods (custom command, autofocus, camera
// check). Failures come back as "General".
Gphoto2CommandResult ExecGphoto2Command(const std::string& label, const std::string& commandText, bool returnOutput);
// The same under the given time limit (the camera check of a capture uses what is left of the
// capture's limit).
Gphoto2CommandResult ExecGphoto2CommandWithin(const std::string& label, const std::string& commandText, bool returnOutput,
                                              tutil::Duration limit);

// Resets the camera driver ("gphoto2 --reset"); true when the command ran successfully.
bool ResetGPhoto2();

// The DSLR path of the dispatcher for each purpose.
CaptureResult dslrCapture(CaptureChannel& channel, const DslrSettings& s);
CaptureResult dslrAutoFocus(const DslrSettings& s);
CaptureResult dslrCustomCommand(const DslrSettings& s);

// Limits and pauses of a capture (tests may shorten the real-time limits).
struct Gphoto2Limits {
  tutil::Duration captureLimit = std::chrono::minutes(5);   // whole capture, all attempts
  tutil::Duration commandLimit = std::chrono::minutes(5);   // one auxiliary command
  tutil::Duration resetLimit = std::chrono::minutes(2);
  tutil::Duration fallbackPause = std::chrono::seconds(10);
};
Gphoto2Limits& Gphoto2CaptureLimits();

}  // namespace capture
