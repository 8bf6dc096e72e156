// The version directive "zs.version.config": the worker version the runner starts and the time
// of the worker's last completed update check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tutil/error.hpp"
#include "tutil/time.hpp"

namespace update {

struct ZSRConfig {
  std::optional<std::string> Version;           // "version"
  std::optional<tutil::Time> LastUpdateCheckAt;  // "lastUpdateCheckAt"
};

// Compact JSON, keys in the order version, lastUpdateCheckAt; absent values are left out.
std::string EncodeZSRConfig(const ZSRConfig& c);
// Decodes what it can; unknown keys are ignored. On error the returned record holds the values
// decoded before the fault.
std::pair<ZSRConfig, std::optional<tutil::Error>> DecodeZSRConfig(std::string_view text);

// RFC 3339 time with optional fraction and "Z" or a numeric offset.
tutil::Result<tutil::Time> ParseRFC3339(std::string_view text);

// What readVersionConfig found.
struct VersionDirective {
  std::optional<std::string> version;
  std::optional<tutil::Time> lastUpdateCheckAt;
  bool missing = false;  // the file is missing or unreadable (both values none)
};
// Reads the directive at path.
VersionDirective readVersionConfig(const std::string& path);

struct UpdateFields;
// Rewrites the version directive (at the update's path). With no lastUpdateCheckAt, the file's
// value is kept and also becomes the update's stored last update check time (zero when it lies
// in the future). With no version, the file's version is kept. A directive found missing is
// noted in the update's state.
std::optional<tutil::Error> validateVersionConfig(UpdateFields& state, std::optional<std::string> version,
                                                  std::optional<tutil::Time> lastUpdateCheckAt);

}  // namespace update
