// The TLS rules of every outgoing connection (libcurl handles and the tunnel's own TLS stream).
#pragma once

#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tutil::net {

// The trust store that verifies servers: SSL_CERT_FILE and SSL_CERT_DIR when set (this is how a
// local service's own CA is trusted); both empty means the system's default store.
struct TrustStore {
  std::string file;
  std::string dir;
};
TrustStore TrustStoreFromEnvironment();

// TLS 1.2 at least and no renegotiation, on a client context.
void ApplyTlsFloor(ssl_ctx_st* ctx);

}  // namespace tutil::net
