#include "tutil/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "tutil/format.hpp"
#include "tutil/syserr.hpp"

extern char** environ;

namespace tutil {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::optional<Pipe> MakePipe(int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return std::nullopt;
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The environment of the child: the parent's, with extra entries added or replaced.
std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    bool replaced = false;
    for (auto& [k, v] : extra) {
      if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// RAII over posix_spawn attributes and file actions.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Error StartError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Error(Sprintf("exec: \"%s\": executable file not found in $PATH", program));
  }
  return SysError("start", program, err);
}

struct SpawnRequest {
  const ProcessOptions* opts;
  int stdinFd = -1;   // child's fd 0 source, or -1 for /dev/null
  int stdoutFd = -1;  // child's fd 1 source, or -1 for /dev/null (ignored in Inherit mode)
  int stderrFd = -1;  // child's fd 2 source, or -1 for /dev/null (ignored in Inherit mode)
};

Result<pid_t> Spawn(const SpawnRequest& req, int& errOut) {
  const ProcessOptions& o = *req.opts;
  errOut = 0;
  if (o.args.empty() || o.args[0].empty()) {
    errOut = EINVAL;
    return Fail("start: no program given");
  }
  if (!o.dir.empty()) {
    struct stat st {};
    if (::stat(o.dir.c_str(), &st) != 0) {
      errOut = errno;
      return Fail(SysError("chdir", o.dir, errOut));
    }
    if (!S_ISDIR(st.st_mode)) {
      errOut = ENOTDIR;
      return Fail(SysError("chdir", o.dir, ENOTDIR));
    }
  }

  SpawnSetup s;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  // Signals this process blocks or ignores (SIGPIPE, the signals a sigwait thread takes) must not
  // carry over into the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN,
                  SIGTTOU, SIGXFSZ})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (o.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, o.dir.c_str());
  if (req.stdinFd >= 0) posix_spawn_file_actions_adddup2(&s.actions, req.stdinFd, 0);
  else posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (o.output != OutputMode::Inherit) {
    if (req.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&s.actions, req.stdoutFd, 1);
    else posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    if (req.stderrFd >= 0) posix_spawn_file_actions_adddup2(&s.actions, req.stderrFd, 2);
    else posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }

  std::vector<std::string> argv = o.args;
  std::vector<char*> cargv = CStrings(argv);
  std::vector<std::string> env = BuildEnv(o.extraEnv);
  std::vector<char*> cenv = CStrings(env);

  pid_t pid = -1;
  const std::string& program = o.args[0];
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, cargv.data(), cenv.data())
               : ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, cargv.data(), cenv.data());
  if (rc != 0) {
    errOut = rc;
    return Fail(StartError(program, rc));
  }
  return pid;
}

// Writes to a pipe without letting SIGPIPE end the process when the reader has gone.
ssize_t WriteNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, p, n);
  int err = errno;
  if (w < 0 && err == EPIPE) {
    struct timespec zero {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// One output stream of the child: collects bytes and cuts lines for the callback.
struct OutStream {
  Fd fd;
  bool isStderr = false;
  std::string pending;  // bytes after the last line end (only kept when there is a callback)
  std::string* sink = nullptr;
  bool overflow = false;  // more than maxOutputBytes arrived
  bool open() const { return fd.valid(); }
};

constexpr size_t kMaxPendingLine = 1 << 20;  // a longer "line" is passed on in pieces

void Deliver(OutStream& s, const char* data, size_t n, const ProcessOptions& o) {
  if (o.keepOutput && s.sink != nullptr) {
    if (o.maxOutputBytes > 0 && n > o.maxOutputBytes - std::min(o.maxOutputBytes, s.sink->size())) {
      s.sink->append(data, o.maxOutputBytes - std::min(o.maxOutputBytes, s.sink->size()));
      s.overflow = true;
    } else {
      s.sink->append(data, n);
    }
  }
  if (!o.onLine) return;
  s.pending.append(data, n);
  size_t start = 0;
  while (true) {
    size_t nl = s.pending.find('\n', start);
    if (nl == std::string::npos) break;
    o.onLine(std::string_view(s.pending).substr(start, nl + 1 - start), s.isStderr);
    start = nl + 1;
  }
  s.pending.erase(0, start);
  if (s.pending.size() >= kMaxPendingLine) {
    o.onLine(s.pending, s.isStderr);
    s.pending.clear();
  }
}

void FinishStream(OutStream& s, const ProcessOptions& o) {
  s.fd.Close();
  if (o.onLine && !s.pending.empty()) o.onLine(s.pending, s.isStderr);
  s.pending.clear();
}

// Reads what is available; returns false at end of stream or on a read error.
bool ReadSome(OutStream& s, const ProcessOptions& o) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      Deliver(s, buf, static_cast<size_t>(n), o);
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

}  // namespace

std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return "signal " + std::to_string(sig);
  }
}

ProcessResult RunProcess(const ProcessOptions& o) {
  ProcessResult res;
  int err = 0;

  std::optional<Pipe> inPipe, outPipe, errPipe;
  if (o.stdinBytes) {
    if (!(inPipe = MakePipe(err))) {
      res.error = SysError("pipe", "", err);
      res.startErrno = err;
      return res;
    }
  }
  bool capture = o.output == OutputMode::Combined || o.output == OutputMode::Separate;
  if (capture) {
    if (!(outPipe = MakePipe(err))) {
      res.error = SysError("pipe", "", err);
      res.startErrno = err;
      return res;
    }
    if (o.output == OutputMode::Separate && !(errPipe = MakePipe(err))) {
      res.error = SysError("pipe", "", err);
      res.startErrno = err;
      return res;
    }
  }

  SpawnRequest req{&o};
  if (inPipe) req.stdinFd = inPipe->read.get();
  if (outPipe) {
    req.stdoutFd = outPipe->write.get();
    req.stderrFd = errPipe ? errPipe->write.get() : outPipe->write.get();
  }
  auto spawned = Spawn(req, err);
  if (!spawned) {
    res.error = spawned.error();
    res.startErrno = err;
    return res;
  }
  pid_t pid = *spawned;
  res.pid = pid;
  res.started = true;

  // The parent keeps only its own ends.
  OutStream out, errs;
  Fd inFd;
  if (inPipe) {
    inPipe->read.Close();
    inFd = std::move(inPipe->write);
    SetNonBlocking(inFd.get());
  }
  if (outPipe) {
    outPipe->write.Close();
    out.fd = std::move(outPipe->read);
    out.sink = &res.output;
    SetNonBlocking(out.fd.get());
  }
  if (errPipe) {
    errPipe->write.Close();
    errs.fd = std::move(errPipe->read);
    errs.isStderr = true;
    errs.sink = &res.errorOutput;
    SetNonBlocking(errs.fd.get());
  }

  if (o.onStarted) o.onStarted(pid);

  // The stop signal wakes the loop through a pipe.
  std::optional<Pipe> wake = MakePipe(err);
  std::optional<StopSignal::Handle> stopHandle;
  StopSignal* stop = const_cast<StopSignal*>(o.stop);
  if (stop != nullptr && wake) {
    SetNonBlocking(wake->write.get());
    SetNonBlocking(wake->read.get());
    int wfd = wake->write.get();
    stopHandle = stop->Subscribe([wfd] {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(wfd, &c, 1);
    });
  }

  Fd pidFd(OpenPidFd(pid));
  const std::string& input = o.stdinBytes ? *o.stdinBytes : std::string();
  size_t inputOff = 0;
  if (inFd.valid() && input.empty()) inFd.Close();

  auto deadline = std::chrono::steady_clock::time_point::max();
  if (o.timeLimit > Duration::zero()) deadline = std::chrono::steady_clock::now() + o.timeLimit;

  bool reaped = false;
  bool killed = false;
  int status = 0;
  auto killChild = [&] {
    if (killed || reaped) return;
    killed = true;
    ::kill(o.ownProcessGroup ? -pid : pid, SIGKILL);
    if (o.ownProcessGroup) ::kill(pid, SIGKILL);  // in case the group was not set up yet
  };
  auto tryReap = [&](bool block) {
    while (!reaped) {
      pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (r == pid) {
        reaped = true;
        break;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {  // somebody else reaped it; nothing more to learn
        reaped = true;
        status = -1;
      }
      break;
    }
  };

  while (!reaped) {
    if (stop != nullptr && stop->Fired() && !killed) {
      res.stopped = true;
      killChild();
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      res.timedOut = true;
      killChild();
    }
    if (!killed && (out.overflow || errs.overflow)) {
      res.outputLimitHit = true;
      killChild();
    }
    if (killed) {
      tryReap(true);
      break;
    }

    std::vector<pollfd> pfds;
    int iOut = -1, iErr = -1, iIn = -1, iWake = -1, iPid = -1;
    if (out.open()) { iOut = static_cast<int>(pfds.size()); pfds.push_back({out.fd.get(), POLLIN, 0}); }
    if (errs.open()) { iErr = static_cast<int>(pfds.size()); pfds.push_back({errs.fd.get(), POLLIN, 0}); }
    if (inFd.valid()) { iIn = static_cast<int>(pfds.size()); pfds.push_back({inFd.get(), POLLOUT, 0}); }
    if (stopHandle) { iWake = static_cast<int>(pfds.size()); pfds.push_back({wake->read.get(), POLLIN, 0}); }
    if (pidFd.valid()) { iPid = static_cast<int>(pfds.size()); pfds.push_back({pidFd.get(), POLLIN, 0}); }

    int timeoutMs = pidFd.valid() ? -1 : 50;  // without a pid descriptor, look for the exit regularly
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left < 0) left = 0;
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int n = ::poll(pfds.data(), pfds.size(), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      res.error = SysError("poll", "", errno);
      killChild();
      tryReap(true);
      break;
    }
    auto ready = [&](int i, short ev) { return i >= 0 && (pfds[static_cast<size_t>(i)].revents & ev) != 0; };
    if (ready(iOut, POLLIN | POLLHUP | POLLERR)) {
      if (!ReadSome(out, o)) FinishStream(out, o);
    }
    if (ready(iErr, POLLIN | POLLHUP | POLLERR)) {
      if (!ReadSome(errs, o)) FinishStream(errs, o);
    }
    if (ready(iIn, POLLOUT | POLLHUP | POLLERR)) {
      ssize_t w = WriteNoSigpipe(inFd.get(), input.data() + inputOff, input.size() - inputOff);
      if (w > 0) inputOff += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inputOff >= input.size()) inFd.Close();
    }
    if (ready(iWake, POLLIN)) {
      char buf[16];
      while (::read(wake->read.get(), buf, sizeof buf) > 0) {
      }
    }
    if (iPid < 0 || ready(iPid, POLLIN | POLLHUP | POLLERR)) tryReap(false);
    // Output closed and no pid descriptor: the child is about to end or runs on without output;
    // the regular tick above keeps looking for its exit.
  }

  // Whatever the child wrote before it ended is already in the pipes; programs it left behind may
  // keep them open, so read only what is there now.
  for (OutStream* s : {&out, &errs}) {
    if (!s->open()) continue;
    while (true) {
      pollfd p{s->fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
      char buf[65536];
      ssize_t r = ::read(s->fd.get(), buf, sizeof buf);
      if (r > 0) {
        Deliver(*s, buf, static_cast<size_t>(r), o);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    FinishStream(*s, o);
  }

  if (stopHandle) stop->Unsubscribe(*stopHandle);

  if (status != -1 && WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (status != -1 && WIFSIGNALED(status)) {
    res.exitCode = -1;
    res.signal = WTERMSIG(status);
  }
  if (!res.error) {
    if (res.outputLimitHit) {
      res.error = Error("killed after writing more than " + std::to_string(o.maxOutputBytes) + " bytes of output");
    } else if (res.timedOut) {
      res.error = Error(Sprintf("killed after the time limit of %v", o.timeLimit));
    } else if (res.stopped) {
      res.error = Error("killed on stop request");
    } else if (res.signal != 0) {
      res.error = Error("signal: " + SignalText(res.signal));
    } else if (status == -1) {
      res.error = Error("wait: child status lost");
    }
  }
  return res;
}

Result<pid_t> StartProcess(const ProcessOptions& opts) {
  ProcessOptions o = opts;
  if (o.output != OutputMode::Inherit) o.output = OutputMode::Discard;
  SpawnRequest req{&o};
  int err = 0;
  auto spawned = Spawn(req, err);
  if (!spawned) return Fail(spawned.error());
  pid_t pid = *spawned;
  if (o.onStarted) o.onStarted(pid);
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace tutil
