// URLs in log lines and error texts.
#pragma once

#include <string>

namespace tutil::net {

// The URL with the password of its user information replaced by "xxxxx"
// ("https://u:pw@h/x" -> "https://u:xxxxx@h/x"); every other URL unchanged.
std::string RedactURL(const std::string& url);

}  // namespace tutil::net
