// The TLS rules of every outgoing connection (libcurl handles and the tunnel's own TLS stream).
#pragma once

#include "tutil/error.hpp"

struct ssl_ctx_st;      // OpenSSL's SSL_CTX
struct x509_store_st;   // OpenSSL's X509_STORE

namespace tutil::net {

// TLS 1.2 at least and no renegotiation, on a client context.
void ApplyTlsFloor(ssl_ctx_st* ctx);

// Makes a client context verify servers against the process's one shared copy of the trust store.
// The store is SSL_CERT_FILE (else the TLS library's default file) and SSL_CERT_DIR (else its
// default folder). Debian's file holds about 150 certificates, close to 1 MB once parsed. Without
// sharing, every new connection would parse it again and keep its own copy for as long as it
// lives. The copy is loaded again only when the environment names another store or the file
// changes (a ca-certificates update); contexts made before keep the copy they have. A change
// that cannot be loaded (a file half rewritten, or gone for a moment) keeps the last good copy,
// is logged once, and the next change is tried again. Fails when the store the environment names
// cannot be loaded and no good copy of it was loaded before.
tutil::Status UseSharedTrustStore(ssl_ctx_st* ctx);

// The shared copy itself, with a reference for the caller (X509_STORE_free it), or an error.
tutil::Result<x509_store_st*> SharedTrustStore();

}  // namespace tutil::net
