// What every image source hands back through the capture dispatcher: the frame bytes together
// with a classification of what went wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tutil/error.hpp"

namespace capture {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The class of a capture outcome: what the dispatcher counts towards a camera reset and what
// stops the DSLR method fallback. Its texts ("None", "General", ...) are those of the log lines.
enum class SourceError {
  None = 0,        // success
  General,         // counts towards a camera reset
  Ignore,          // never counts (config, network, files)
  CameraBusy,      // lease taken / USB device claimed
  CameraNotFound,  // stops the method fallback
  UnableToFocus,   // never counts
  PTPIO,           // PTP input/output error
};

const char* ErrorDomain(SourceError);
std::string_view ErrorKindText(SourceError k);

// Error text of a capture refused because the camera lease is taken. That error has the code
// tutil::Errc::busy, by which the source loop recognises it (gphoto2's own CameraBusy class, a USB
// device claimed elsewhere, has neither).
inline constexpr const char* kCameraBusyText = "camerabusy";

struct CaptureResult {
  Bytes payload;                             // JPEG bytes; empty when error is set
  std::optional<std::string> rawFilePath;    // second file left by a DSLR capture
  std::optional<std::string> captureMethod;  // DSLR method used last
  SourceError sourceError = SourceError::None;
  std::optional<tutil::Error> error;         // absent on success

  bool Ok() const { return !error.has_value(); }
  std::string ErrorText() const { return error ? error->What() : std::string(); }

  static CaptureResult Success(Bytes payload, SourceError se = SourceError::None) {
    CaptureResult r;
    r.payload = std::move(payload);
    r.sourceError = se;
    return r;
  }
  static CaptureResult Failure(SourceError se, tutil::Error err) {
    CaptureResult r;
    r.sourceError = se;
    r.error = std::move(err);
    return r;
  }
  static CaptureResult Failure(SourceError se, std::string message) {
    return Failure(se, tutil::Error(std::move(message)));
  }
};

}  // namespace capture
