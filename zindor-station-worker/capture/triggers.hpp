// Manual camera triggers that the service requests through the configuration: autofocus and
// the custom camera command. Both run on the calling (query) thread, take the camera lease
// themselves and wait for their work to finish; failures are logged, not returned.
#pragma once

namespace capture {

struct CaptureChannel;  // capture/channel.hpp

// Logs "Doing autofocus..", captures with the purpose "AutoFocus" and logs the outcome.
void Camera_AutoFocus(CaptureChannel& channel);

// Logs "Doing custom gphoto command..", captures with the purpose "Custom" and logs a failure.
void Camera_CustomCommand(CaptureChannel& channel);

}  // namespace capture
