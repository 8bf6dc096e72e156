#include "proxy/tunnel_error.hpp"

#include <cerrno>
#include <cstring>

namespace proxy {

const char* ErrorDomain(TunnelErrc) { return "proxy"; }

std::string_view ErrorKindText(TunnelErrc k) {
  switch (k) {
    case TunnelErrc::eof: return "EOF";
    case TunnelErrc::untrusted_peer: return "untrusted peer";
    case TunnelErrc::not_http: return "not an HTTP answer";
  }
  return "unknown";
}

tutil::Error ConnErrorFromErrno(int err) {
  return tutil::Error(std::strerror(err), std::error_code(err, std::generic_category()));
}

tutil::Error ConnEof() { return tutil::Error("EOF", TunnelErrc::eof); }

bool isRecoverableConnError(const tutil::Error& err) {
  if (err.code.category() != std::generic_category()) return false;
  switch (err.code.value()) {
    case ETIMEDOUT:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

}  // namespace proxy
