// External callback commands configured by the service (camera power switching, and capture
// commands that print the image), and the device reboot. Commands run through the process runner
// with an argument list, never through a shell, under a time limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/capture_result.hpp"
#include "tutil/time.hpp"

namespace zindorapisv2 {
struct ExternalCallbackConfig;
struct DeviceSourceConfig;
}  // namespace zindorapisv2

namespace capture {

// Time limit of a callback: MaxExecTime seconds (fractions allowed), 30 when absent or not a
// number, clamped to 1..300 seconds.
tutil::Duration CallbackTimeLimit(const std::optional<std::string>& maxExecTime);

// Arguments of a callback: CommandArgs split at every single blank (consecutive blanks give empty
// arguments, quotes mean nothing); none when absent.
std::vector<std::string> CallbackArgs(const std::optional<std::string>& commandArgs);

// Runs a power callback ("PowerUp"/"PowerDown" with its reason). Returns the exit status, -1 when
// the command was killed by a signal or did not run, 0 when no command is configured.
int performCallback(const std::string& eventName, const std::string& eventReason,
                    const zindorapisv2::ExternalCallbackConfig& config);

struct CallbackOutput {
  Bytes payload;
  int exitCode = -1;
  std::optional<tutil::Error> error;
};

// Runs a capture callback and returns its standard output (the image), unchecked.
CallbackOutput performCallbackReadStdout(const std::string& eventName, const zindorapisv2::ExternalCallbackConfig& config);

// The "Callback" source: checks the callback settings and runs the capture callback.
CaptureResult getImage_Callback(const zindorapisv2::DeviceSourceConfig& source);

struct RebootOptions {
  std::string program = "systemctl";  // started with "--no-wall reboot"
};

// Requests an immediate reboot ("systemctl --no-wall reboot", started without waiting).
void Device_Reboot_Handler(const RebootOptions& options = {});

}  // namespace capture
