#include "proxy/tunnel_io.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>

#include "proxy/thread_name.hpp"
#include "tutil/task.hpp"

// jemalloc's control call, present when the program is linked with it (weak: the unit tests and
// the sanitizer builds run on the C library's allocator, and then it is null).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace proxy {

namespace {

// The worker runs jemalloc without per-thread caches (zsw/allocator.hpp), so every allocation
// and free takes the arena's lock: for the thread that moves every tunnelled byte (a message
// string, an operation, a record per few kilobytes) that is about a seventh of its CPU time. This
// one thread keeps a cache of its own; it holds at most a few hundred kilobytes of freed blocks
// and hands them back when a session ends (FlushTunnelIoCache).
void useThreadCache() {
  if (mallctl == nullptr) return;
  bool on = true;
  (void)mallctl("thread.tcache.enabled", nullptr, nullptr, &on, sizeof on);
}

struct Io {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(ioc)};
  Io() {
    tutil::StartTask("proxy-io", [this] {
      nameThisThread("proxy-io");
      useThreadCache();
      ioc.run();
    }).detach();
  }
};

}  // namespace

boost::asio::io_context& TunnelIo() {
  static Io* io = new Io();
  return io->ioc;
}

void FlushTunnelIoCache() {
  if (mallctl == nullptr) return;
  boost::asio::post(TunnelIo(), [] { (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); });
}

}  // namespace proxy
