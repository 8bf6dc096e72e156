#include "tutil/net/tls.hpp"

#include <openssl/ssl.h>

#include <cstdlib>

namespace tutil::net {

TrustStore TrustStoreFromEnvironment() {
  TrustStore t;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) t.file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) t.dir = d;
  return t;
}

void ApplyTlsFloor(ssl_ctx_st* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
}

}  // namespace tutil::net
