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

// String-valued classification of a capture outcome.
using SourceError = std::string;

namespace source_error {
inline constexpr const char* None = "None";                      // success
inline constexpr const char* General = "General";                // counts towards a camera reset
inline constexpr const char* Ignore = "Ignore";                  // never counts (config, network, files)
inline constexpr const char* CameraBusy = "CameraBusy";          // lease taken / USB device claimed
inline constexpr const char* CameraNotFound = "CameraNotFound";  // stops the method fallback
inline constexpr const char* UnableToFocus = "UnableToFocus";    // never counts
inline constexpr const char* PTPIO = "PTPIO";                    // PTP input/output error
}  // namespace source_error

// Error text of a capture refused because the camera lease is taken. That error has the code
// tutil::Errc::busy, by which the source loop recognises it (gphoto2's own CameraBusy class, a USB
// device claimed elsewhere, has neither).
inline constexpr const char* kCameraBusyText = "camerabusy";

struct CaptureResult {
  Bytes payload;                             // JPEG bytes; empty when error is set
  std::optional<std::string> rawFilePath;    // second file left by a DSLR capture
  std::optional<std::string> captureMethod;  // DSLR method used last
  SourceError sourceError = source_error::None;
  std::optional<tutil::Error> error;         // absent on success

  bool Ok() const { return !error.has_value(); }
  std::string ErrorText() const { return error ? error->What() : std::string(); }

  static CaptureResult Success(Bytes payload, SourceError se = source_error::None) {
    CaptureResult r;
    r.payload = std::move(payload);
    r.sourceError = std::move(se);
    return r;
  }
  static CaptureResult Failure(SourceError se, tutil::Error err) {
    CaptureResult r;
    r.sourceError = std::move(se);
    r.error = std::move(err);
    return r;
  }
  static CaptureResult Failure(SourceError se, std::string message) {
    return Failure(std::move(se), tutil::Error(std::move(message)));
  }
};

}  // namespace capture
