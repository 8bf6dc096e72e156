/*
 * Masks the password in a URL's authority by text search, without checking that the URL is valid.
 */
#include "tutil/net/url.hpp"

namespace tutil::net {

std::string RedactURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t authStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = url.size();
  if (authEnd == authStart) return url;
  // The last '@' before the path ends the user information, so a password "p@q" is masked whole.
  size_t at = url.rfind('@', authEnd - 1);
  if (at == std::string::npos || at < authStart) return url;
  size_t colon = url.find(':', authStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

}  // namespace tutil::net
