// Manual camera triggers that the service requests through the configuration: autofocus and
// the custom camera command. Both run on the calling (query) thread, take the camera lease
// themselves and wait for their work to finish; failures are logged, not returned.
#pragma once

namespace zddriver {
struct SourceSinkLifetimeState;
}  // namespace zddriver

namespace capture {

// Logs "Doing autofocus..", captures with the purpose "AutoFocus" and logs the outcome.
void Camera_AutoFocus(zddriver::SourceSinkLifetimeState& channel);

// Logs "Doing custom gphoto command..", captures with the purpose "Custom" and logs a failure.
void Camera_CustomCommand(zddriver::SourceSinkLifetimeState& channel);

}  // namespace capture
