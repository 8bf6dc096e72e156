#include "tutil/net/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "tutil/format.hpp"
#include "tutil/log.hpp"

namespace tutil::net {

namespace {

// What the shared copy was loaded from; a change of any field loads it again.
struct StoreSource {
  std::string file;
  std::string dir;
  bool fileNamed = false;  // by SSL_CERT_FILE rather than the library's default
  bool fileExists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;

  bool operator==(const StoreSource&) const = default;
};

// The store the environment names: SSL_CERT_FILE and SSL_CERT_DIR (this is how a local
// service's own CA is trusted), else the library's default file and folder.
StoreSource currentSource() {
  StoreSource s;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  s.fileNamed = file != nullptr && *file != '\0';
  s.file = s.fileNamed ? file : X509_get_default_cert_file();
  s.dir = dir != nullptr && *dir != '\0' ? dir : X509_get_default_cert_dir();
  struct stat st {};
  if (::stat(s.file.c_str(), &st) == 0) {
    s.fileExists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return s;
}

tutil::Result<X509_STORE*> loadStore(const StoreSource& src) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return tutil::Fail("tls: no memory for the trust store");
  // A file the environment names must load; the library's default file may be missing on a
  // system that trusts through the folder alone.
  if ((src.fileNamed || src.fileExists) && X509_STORE_load_file(store, src.file.c_str()) != 1) {
    X509_STORE_free(store);
    return tutil::Fail(tutil::Sprintf("tls: loading %s: no certificates could be read", src.file));
  }
  if (X509_STORE_load_path(store, src.dir.c_str()) != 1) {
    X509_STORE_free(store);
    return tutil::Fail(tutil::Sprintf("tls: loading %s: not usable as a certificate folder", src.dir));
  }
  // The chain is built from the trusted certificates first, and a trusted intermediate is an
  // anchor of its own: libcurl sets the same on the stores it loads.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

struct SharedStore {
  std::mutex mu;
  X509_STORE* store = nullptr;  // one reference of its own
  StoreSource source;
  // The change of the same store that failed to load (logged once); the next change is tried.
  std::optional<StoreSource> failed;
};

// The same store as before, only changed: the same names in the environment.
bool sameStore(const StoreSource& a, const StoreSource& b) {
  return a.file == b.file && a.dir == b.dir && a.fileNamed == b.fileNamed;
}

SharedStore& shared() {
  static SharedStore* s = new SharedStore;  // lives until exit, used by threads still ending
  return *s;
}

}  // namespace

void ApplyTlsFloor(ssl_ctx_st* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
}

tutil::Result<x509_store_st*> SharedTrustStore() {
  StoreSource src = currentSource();
  SharedStore& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if ((s.store == nullptr || !(s.source == src)) && !(s.failed && *s.failed == src)) {
    auto fresh = loadStore(src);
    if (!fresh) {
      // A store file that a writer has half rewritten (or that is gone for a moment) must not
      // fail every connection: the last good copy of the same store stays until the file is
      // whole again.
      if (s.store == nullptr || !sameStore(s.source, src)) return tutil::Fail(fresh.error());
      tutil::LogErrorf("Error reloading trust store, keeping the last good one, %s, Err: %s", src.file, fresh.error());
      s.failed = std::move(src);
    } else {
      if (s.store != nullptr) X509_STORE_free(s.store);
      s.store = *fresh;
      s.source = std::move(src);
      s.failed.reset();
    }
  }
  if (X509_STORE_up_ref(s.store) != 1) return tutil::Fail("tls: the trust store could not be shared");
  return s.store;
}

tutil::Status UseSharedTrustStore(ssl_ctx_st* ctx) {
  auto store = SharedTrustStore();
  if (!store) return tutil::Fail(store.error());
  SSL_CTX_set_cert_store(ctx, *store);  // takes the reference; frees the context's empty store
  return {};
}

}  // namespace tutil::net
