// Temporary stand-ins for the manual camera triggers until the capture dispatcher provides
// them. They are weak: the dispatcher's definitions replace them; delete this file then.
#include "capture/triggers.hpp"
#include "tutil/log.hpp"

namespace capture {

__attribute__((weak)) void Camera_AutoFocus(zddriver::SourceSinkLifetimeState&) {
  tutil::Log("Doing autofocus..");
  tutil::Log("Error focusing, not available in this build");
}

__attribute__((weak)) void Camera_CustomCommand(zddriver::SourceSinkLifetimeState&) {
  tutil::Log("Doing custom gphoto command..");
  tutil::Log("Error custom gphoto command, not available in this build");
}

}  // namespace capture
