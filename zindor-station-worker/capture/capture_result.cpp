#include "capture/capture_result.hpp"

namespace capture {

const char* ErrorDomain(SourceError) { return "capture"; }

std::string_view ErrorKindText(SourceError k) {
  switch (k) {
    case SourceError::None: return "None";
    case SourceError::General: return "General";
    case SourceError::Ignore: return "Ignore";
    case SourceError::CameraBusy: return "CameraBusy";
    case SourceError::CameraNotFound: return "CameraNotFound";
    case SourceError::UnableToFocus: return "UnableToFocus";
    case SourceError::PTPIO: return "PTPIO";
  }
  return "unknown";
}

}  // namespace capture
