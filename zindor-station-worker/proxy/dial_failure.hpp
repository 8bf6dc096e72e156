// How a step of the tunnel's dial (TCP, proxy, TLS, WebSocket handshakes) fails.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <system_error>

namespace proxy {

// Raised inside the dial coroutine with the text the supervisor logs; code tells the failures
// after which the supervisor waits longer (tutil::Errc::untrusted_peer, tutil::Errc::not_http).
struct DialFailure {
  std::string text;
  std::error_code code{};
};

// Whether a failed read of an HTTP answer means that the peer answered with something that is not
// HTTP. The end of the stream before (or within) the answer is an ordinary dial failure: a
// service that restarts drops connections that way.
inline bool notHttpAnswer(const boost::beast::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec.category() != http::make_error_code(http::error::bad_version).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace proxy
