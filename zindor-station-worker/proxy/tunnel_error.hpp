// Kinds of failure of the tunnel, and the I/O errors of the tunnelled clients' TCP connections
// classified the way the tunnel needs them.
#pragma once

#include <string_view>

#include "tutil/error.hpp"

namespace proxy {

// The tunnel's kinds of failure that have no errno value.
enum class TunnelErrc {
  eof = 1,         // the peer ended the stream ("EOF")
  untrusted_peer,  // the peer's certificate does not lead to a trusted authority
  not_http,        // the peer answered with something that is not HTTP
};

const char* ErrorDomain(TunnelErrc);
std::string_view ErrorKindText(TunnelErrc k);

// An I/O error of a connection: its errno value (generic category) with strerror's text.
tutil::Error ConnErrorFromErrno(int err);
// The end of a connection's stream: "EOF", TunnelErrc::eof.
tutil::Error ConnEof();

// True for time-outs and temporary errors; false for the end of the stream, for an error without
// an errno value and for every other errno value.
bool isRecoverableConnError(const tutil::Error& err);

}  // namespace proxy
