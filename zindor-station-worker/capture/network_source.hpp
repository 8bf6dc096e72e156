// HTTP snapshot of a network camera: one GET of the snapshot URL with optional basic or digest
// authentication. The camera's TLS certificate is accepted without verification (cameras carry
// self-signed certificates); the request is bounded in time, redirects and body size.
#pragma once

#include <optional>
#include <string>

#include "capture/capture_result.hpp"
#include "tutil/time.hpp"

namespace capture {

struct NetworkSnapshotRequest {
  std::optional<std::string> uri;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> options;  // "ForceBasicAuth" selects basic authentication
};

struct NetworkLimits {
  tutil::Duration requestTimeout = std::chrono::seconds(60);  // whole capture, redirects included
  tutil::Duration connectTimeout = std::chrono::seconds(30);  // connection and TLS handshake
  long maxRedirects = 10;
  long long maxBodyBytes = 64LL * 1024 * 1024;
};

// The limits every snapshot uses; tests shorten them.
NetworkLimits& NetworkSnapshotLimits();

// Takes the snapshot. Every outcome, success included, carries SourceError "Ignore".
CaptureResult getImage_Network(const NetworkSnapshotRequest& req);

}  // namespace capture
