#include "proxy/tunnel_io.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include "proxy/thread_name.hpp"
#include "tutil/task.hpp"

namespace proxy {

namespace {

struct Io {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(ioc)};
  Io() {
    tutil::StartTask("proxy-io", [this] {
      nameThisThread("proxy-io");
      ioc.run();
    }).detach();
  }
};

}  // namespace

boost::asio::io_context& TunnelIo() {
  static Io* io = new Io();
  return io->ioc;
}

}  // namespace proxy
