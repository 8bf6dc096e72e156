#include "zddriver/netident.hpp"

#include <unistd.h>

#include <mutex>

namespace zddriver {

namespace {
std::mutex gMu;
std::optional<NetIdentity> gTestIdentity;
}  // namespace

void SetNetIdentityForTest(std::optional<NetIdentity> id) {
  std::lock_guard lk(gMu);
  gTestIdentity = std::move(id);
}

NetIdentity refreshNetIdentity(bool /*macFromHostName*/) {
  {
    std::lock_guard lk(gMu);
    if (gTestIdentity) return *gTestIdentity;
  }
  NetIdentity id;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0) id.hostname = host;
  return id;
}

}  // namespace zddriver
