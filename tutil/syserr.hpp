// Texts of operating-system errors, in the lower-case form used in log lines
// ("no such file or directory", "no space left on device").
#pragma once

#include <string>

#include "tutil/error.hpp"

namespace tutil {

// strerror text of an errno value with its first letter in lower case.
std::string ErrnoText(int err);

// "<op> <subject>: <errno text>", for example "open /data/zs.config: permission denied"
// (subject may be empty). Its code is err in std::generic_category(), so callers compare it with
// std::errc values.
Error SysError(const std::string& op, const std::string& subject, int err);

}  // namespace tutil
