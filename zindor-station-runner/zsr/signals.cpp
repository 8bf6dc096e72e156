/*
 * Turns SIGINT and SIGTERM into calls on an ordinary thread. The signal handler only writes the
 * signal number into a pipe; a detached thread reads it, logs it and runs the given function,
 * because logging and locking are not permitted inside a signal handler.
 */
#include "zsr/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tutil/log.hpp"

namespace zsr {

namespace {

int gPipe[2] = {-1, -1};

// The write may change errno, which the interrupted code could be about to read, so it is saved
// and put back.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (gPipe[1] >= 0) (void)!::write(gPipe[1], &b, 1);
  errno = saved;
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace

void AttachSignals(const std::string& name, std::function<void()> handler) {
  if (gPipe[0] < 0) {
    // Non-blocking matters at both ends: a full pipe cannot hang the signal handler, and the loop
    // that drops queued signals ends once the pipe is empty.
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([name, handler = std::move(handler)] {
    for (;;) {
      pollfd p{gPipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) continue;
      unsigned char b = 0;
      if (::read(gPipe[0], &b, 1) != 1) continue;
      tutil::Logf("Got %s signal: %s ", name, signalText(b));
      handler();
      // Signals that came while the handler ran are dropped.
      while (::read(gPipe[0], &b, 1) == 1) {
      }
    }
  }).detach();
}

}  // namespace zsr
