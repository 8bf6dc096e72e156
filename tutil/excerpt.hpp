// Outside text in log lines. Every log line may end up in the memory log that goes to the
// service, so text that did not come from this program (an answer body, a file's content, a
// command-line argument) is never logged as it is:
//
//   - it is cut to a short excerpt (512 bytes), and a cut excerpt states the whole text's length:
//     "{"Device":{"Con... (15728640 bytes)";
//   - credentials in it are masked with "***": the value after a key that names one ("zdToken",
//     "AdminPassword", "Network_Password", "access_token=", "Authorization: ...", "--localhttpcreds=",
//     XML elements such as <password>), the password of a URL's user information, and every
//     occurrence of a value the caller knows to be secret;
//   - control characters are escaped (\n, \r, \t, \xNN), so the excerpt can never start a line of
//     its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tutil {

inline constexpr size_t kExcerptBytes = 512;

// The excerpt of text for a log line: at most maxBytes bytes of escaped, masked text, followed by
// "... (N bytes)" when the text did not fit. knownSecrets, and every secret the program holds (see
// SetHeldSecrets), are masked wherever they occur (values shorter than 3 bytes are left to the key
// rules).
std::string Excerpt(std::string_view text, const std::vector<std::string_view>& knownSecrets = {},
                    size_t maxBytes = kExcerptBytes);

// The secrets the program currently holds, in sets that each holder replaces as a whole: the
// device token, the passwords of the configuration it applied, the values of secret command-line
// options. Every excerpt masks all of them wherever they appear. Thread-safe.
void SetHeldSecrets(const std::string& holder, std::vector<std::string> values);

// The values of the options that name a credential ("--localhttpcreds user:pw" or "=user:pw", as
// ArgsForLog masks them), and the part after the first ":" of each (the password of a user:pw pair).
std::vector<std::string> SecretArgumentValues(const std::vector<std::string>& args);

// Command-line arguments for a log line, one entry per argument: each is an excerpt as above, and
// the value of an option whose name names a credential is masked whether it is written
// "--name=value" or as the next argument ("--localhttpcreds user:pw", also mistyped names such as
// "--localhttpcred=...").
std::vector<std::string> ArgsForLog(const std::vector<std::string>& args);

// ArgsForLog joined by single blanks.
std::string ArgsTextForLog(const std::vector<std::string>& args);

}  // namespace tutil
