// Standard Base64 (RFC 4648 alphabet with "=" padding): the station file's identity and the
// network camera's Basic authorization.
#pragma once

#include <string>
#include <string_view>

#include "tutil/error.hpp"

namespace tutil {

std::string Base64Encode(std::string_view bytes);
// Line breaks are skipped; any other character outside the alphabet, or misplaced padding, fails.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tutil
