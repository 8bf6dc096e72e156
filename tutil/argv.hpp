// Splits a command line into arguments with shell-like quoting ('single', "double", backslash
// escapes), byte by byte. No expansion of any kind happens: the result is meant for an argument
// list, never for a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tutil/error.hpp"

namespace tutil {

// Fails with "Escape character at end string" or "Starting quote has no ending quote.".
Result<std::vector<std::string>> ToArgv(std::string_view text);

}  // namespace tutil
