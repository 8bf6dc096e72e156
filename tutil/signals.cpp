#include "tutil/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "tutil/log.hpp"
#include "tutil/process.hpp"
#include "tutil/task.hpp"

namespace tutil {

namespace {

int gPipe[2] = {-1, -1};
std::mutex gMu;
std::string gName;
std::function<void()> gHandler;
bool gStarted = false;

// Makes only the async-signal-safe write call; errno is restored because the interrupted code may
// still read it.
void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);  // a full pipe drops the signal
  errno = saved;
}

// Blocks until a signal number arrives in the pipe; -1 on a broken pipe.
int NextSignal() {
  while (true) {
    pollfd p{gPipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    unsigned char b;
    ssize_t r = ::read(gPipe[0], &b, 1);
    if (r == 1) return b;
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return -1;
  }
}

// Discards signals that arrived while the handler ran.
void DropPending() {
  unsigned char buf[64];
  while (::read(gPipe[0], buf, sizeof buf) > 0) {
  }
}

void SignalLoop() {
  while (true) {
    int sig = NextSignal();
    if (sig < 0) return;
    std::string name;
    std::function<void()> handler;
    {
      // Copied so that the handler runs without gMu and may call AttachSignals itself.
      std::lock_guard lk(gMu);
      name = gName;
      handler = gHandler;
    }
    Logf("Got %s signal: %s ", name, SignalText(sig));
    if (handler) handler();
    DropPending();
  }
}

}  // namespace

void AttachSignals(std::string name, std::function<void()> handler) {
  std::lock_guard lk(gMu);
  gName = std::move(name);
  gHandler = std::move(handler);
  if (gStarted) return;
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    LogErrorf("Signal routing unavailable: %s", std::string("pipe failed"));
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  gStarted = true;
  StartTask("signals", SignalLoop).detach();
}

}  // namespace tutil
