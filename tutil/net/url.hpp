// URLs: taken apart by libcurl's parser, escaped and decoded by libcurl, and masked for log lines
// and error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tutil/error.hpp"

namespace tutil::net {

// A URL taken apart. Any scheme is taken: the caller refuses the ones it cannot use.
struct ParsedURL {
  std::string scheme;    // lower case
  std::string userInfo;  // "user" or "user:password" as written (percent-encoded); empty: none
  std::string host;      // as written, an IPv6 address without its brackets
  std::string port;      // the port written, else the scheme's ("443" for https and wss, "80" for http and ws)
  bool portGiven = false;
  std::string path;                  // as written (percent-encoded), "/" at least
  std::string decodedPath;           // the path with its escapes decoded
  std::optional<std::string> query;  // without the "?"; none when the URL has no "?"

  // The host, an IPv6 address in brackets.
  std::string BracketedHost() const;
  // "host:port" (an IPv6 address in brackets), the port always named.
  std::string HostPort() const;
  // The host and, only when the URL names it, the port.
  std::string Authority() const;
  // The path and the query: the target of an HTTP request.
  std::string Target() const;
};

// Fails with "parse \"URL\": " and libcurl's reason, the URL's password masked.
Result<ParsedURL> ParseURL(const std::string& url);

// Every "%XX" decoded; a "%" without two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view text);
// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX": one query value.
std::string QueryEscape(std::string_view text);

// The URL with the password of its user information replaced by "xxxxx"
// ("https://u:pw@h/x" -> "https://u:xxxxx@h/x"); every other URL unchanged.
std::string RedactURL(const std::string& url);

}  // namespace tutil::net
