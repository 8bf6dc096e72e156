#include "zsr/service_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/identity.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tutil/log.hpp"
#include "zsr/runner.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// A service manager's notification socket on this machine: a datagram socket bound to a path or
// to a name in the abstract namespace ("@name").
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or "" after the wait.
  std::string Receive(std::chrono::milliseconds wait = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

std::string UniqueAbstractName() { return "@zs-notify-test-" + std::to_string(::getpid()); }

TEST(ServiceNotifier, TakenFromTheEnvironmentAsSdWatchdogEnabledReadsIt) {
  const pid_t self = ::getpid();
  const std::string other = std::to_string(self + 1);
  struct Case {
    std::optional<std::string> socket, usec, pid;
    std::string wantSocket;
    tutil::Duration wantInterval;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "", 0s},
      {"/run/systemd/notify", std::nullopt, std::nullopt, "/run/systemd/notify", 0s},
      {"@abstract", "20000000", std::nullopt, "@abstract", 10s},
      {"/run/n", "20000000", std::to_string(self), "/run/n", 10s},
      {"/run/n", "20000000", other, "/run/n", 0s},  // the watchdog is another process's
      {"/run/n", "0", std::nullopt, "/run/n", 0s},
      {"/run/n", "20s", std::nullopt, "/run/n", 0s},
      {"/run/n", "-5", std::nullopt, "/run/n", 0s},
      {"/run/n", "99999999999999999999", std::nullopt, "/run/n", 0s},
      {"relative/path", "3", std::nullopt, "", 1us},
      {"vsock:2:1234", std::nullopt, std::nullopt, "", 0s},
      {"/" + std::string(200, 'x'), std::nullopt, std::nullopt, "", 0s},  // longer than an AF_UNIX address
  };
  for (const auto& c : cases) {
    ScopedEnv s("NOTIFY_SOCKET", c.socket), u("WATCHDOG_USEC", c.usec), p("WATCHDOG_PID", c.pid);
    zsr::ServiceNotifier n = zsr::TakeServiceNotifier(self);
    const std::string what = c.socket.value_or("-") + " " + c.usec.value_or("-") + " " + c.pid.value_or("-");
    EXPECT_EQ(n.socket, c.wantSocket) << what;
    EXPECT_EQ(n.watchdogInterval, c.wantInterval) << what;
    // Gone for every child the runner starts.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << what;
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr) << what;
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr) << what;
  }
}

TEST(ServiceNotifier, SendsOneDatagramToAPathOrAnAbstractSocket) {
  testsupport::TempDir dir;
  for (const std::string& name : {dir.path() + "/notify", UniqueAbstractName()}) {
    NotifySocket sock(name);
    ASSERT_TRUE(sock.bound()) << name;
    zsr::ServiceNotifier n{name, 0s};
    EXPECT_FALSE(zsr::Notify(n, "READY=1")) << name;
    EXPECT_FALSE(zsr::Notify(n, "WATCHDOG=1")) << name;
    EXPECT_EQ(sock.Receive(), "READY=1") << name;
    EXPECT_EQ(sock.Receive(), "WATCHDOG=1") << name;
  }
}

TEST(ServiceNotifier, NoSocketSendsNothingAndAMissingOneIsAnError) {
  EXPECT_FALSE(zsr::Notify(zsr::ServiceNotifier{}, "READY=1"));
  testsupport::TempDir dir;
  auto err = zsr::Notify(zsr::ServiceNotifier{dir.path() + "/none", 0s}, "READY=1");
  ASSERT_TRUE(err);
  EXPECT_NE(err->What().find(dir.path() + "/none"), std::string::npos) << err->What();
}

// The runner's wait for its worker: READY=1 once the worker runs (and only the first time), then
// WATCHDOG=1 at the notifier's interval while it runs, though the worker writes nothing. The
// worker here ends only once the second WATCHDOG=1 has arrived.
TEST(RunCommandAndWait, TellsTheServiceManagerReadyThenWatchdogWhileTheWorkerRuns) {
  testsupport::ScopedIdentity identity({.version = "1.0.820"});
  testsupport::TempDir dir;
  const std::string flag = dir.path() + "/go";
  {
    std::ofstream f(dir.path() + "/worker");
    f << "#!/bin/sh\nwhile [ ! -e '" << flag << "' ]; do sleep 0.01; done\nexit 3\n";
  }
  ASSERT_EQ(::chmod((dir.path() + "/worker").c_str(), 0755), 0);
  NotifySocket sock(UniqueAbstractName());
  ASSERT_TRUE(sock.bound());
  zsr::RunnerState& r = zsr::R();
  const zsr::ServiceNotifier saved = r.notifier;
  r.notifier = zsr::ServiceNotifier{UniqueAbstractName(), 20ms};
  r.readySent = false;

  std::vector<std::string> got;
  std::thread manager([&] {
    for (int watchdogs = 0; watchdogs < 2;) {
      std::string d = sock.Receive();
      if (d.empty()) break;
      got.push_back(d);
      if (d == "WATCHDOG=1") watchdogs++;
    }
    std::ofstream(flag).put('x');
  });
  EXPECT_EQ(zsr::RunCommandAndWait("./worker", dir.path(), {}), 3);
  manager.join();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "READY=1");
  EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1);
  EXPECT_EQ(got.back(), "WATCHDOG=1");

  // A second worker (the fall-back version, the same one after a failed upgrade): no second READY=1.
  ::unlink(flag.c_str());
  std::ofstream(flag).put('x');
  r.notifier.watchdogInterval = 0s;
  EXPECT_EQ(zsr::RunCommandAndWait("./worker", dir.path(), {}), 3);
  EXPECT_EQ(sock.Receive(200ms), "");
  r.notifier = saved;
}

}  // namespace
