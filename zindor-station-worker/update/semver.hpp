// Semantic versions (major.minor.patch with optional pre-release and build parts): parsing,
// canonical text and precedence order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tutil/error.hpp"

namespace update {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers (ignored by the order)

  // major.minor.patch, then "-" pre-release and "+" build when present.
  std::string String() const;
};

// Strict parse: three numeric parts without leading zeros, identifiers of [0-9A-Za-z-], numeric
// pre-release identifiers without leading zeros.
tutil::Result<SemVer> ParseSemVer(std::string_view text);

// Precedence: -1, 0 or 1. Build parts do not count; a version with a pre-release is lower than
// the same version without one.
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace update
