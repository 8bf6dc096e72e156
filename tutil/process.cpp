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

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "tutil/format.hpp"
#include "tutil/journal_stream.hpp"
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

// Whether the variable names a proxy ("https_proxy", "HTTP_PROXY", "all_proxy", ...).
bool IsProxyVariable(std::string_view name) {
  constexpr std::string_view kTail = "_proxy";
  if (name.size() <= kTail.size()) return false;
  std::string_view tail = name.substr(name.size() - kTail.size());
  for (size_t i = 0; i < kTail.size(); i++)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kTail[i]) return false;
  return !name.starts_with("no_") && !name.starts_with("NO_");
}

// A proxy setting without its user information: "http://user:pw@proxy:3128" -> "http://proxy:3128",
// "user:pw@proxy:3128" -> "proxy:3128".
std::string WithoutUserInfo(std::string_view value) {
  size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = value.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = value.size();
  size_t at = value.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, start)) + std::string(value.substr(start + at + 1));
}

// The environment of the child: the parent's, with extra entries added or replaced. A child gets
// no secret of this process: proxy settings lose their user information.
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
    if (replaced) continue;
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && IsProxyVariable(entry.substr(0, eq))) {
      env.push_back(std::string(entry.substr(0, eq + 1)) + WithoutUserInfo(entry.substr(eq + 1)));
    } else {
      env.emplace_back(entry);
    }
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
  const ProcessOptions* opts = nullptr;
  int stdinFd = -1;   // child's fd 0 source, or -1 for /dev/null
  int stdoutFd = -1;  // child's fd 1 source, or -1 for /dev/null (ignored in Inherit mode)
  int stderrFd = -1;  // child's fd 2 source, or -1 for /dev/null (ignored in Inherit mode)
  std::optional<std::string> journalStream;  // the child's JOURNAL_STREAM (opts->journalStreamFd)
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
  // Only the standard streams go to the child: libraries (libcurl's wake-up socket pair, cached
  // connections, the tunnel's sockets) do not set close-on-exec on everything they open.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  std::vector<std::string> argv = o.args;
  std::vector<char*> cargv = CStrings(argv);
  std::vector<std::pair<std::string, std::string>> extraEnv = o.extraEnv;
  if (req.journalStream) extraEnv.emplace_back("JOURNAL_STREAM", *req.journalStream);
  std::vector<std::string> env = BuildEnv(extraEnv);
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

namespace {

// The pipes a child needs for its standard input and output, as they are before the start.
struct ChildPipes {
  std::optional<Pipe> in, out, err;
};

// Makes the pipes the options ask for; on failure the result carries the pipe error.
bool OpenChildPipes(const ProcessOptions& o, ChildPipes& pipes, ProcessResult& res) {
  int err = 0;
  auto fail = [&] {
    res.error = SysError("pipe", "", err);
    res.startErrno = err;
    return false;
  };
  if (o.stdinBytes && !(pipes.in = MakePipe(err))) return fail();
  const bool collect = o.output == OutputMode::Combined || o.output == OutputMode::Separate;
  if (collect) {
    if (!(pipes.out = MakePipe(err))) return fail();
    if (o.output == OutputMode::Separate && !(pipes.err = MakePipe(err))) return fail();
  }
  return true;
}

// The child's ends of the pipes (standard error shares the output pipe unless it has its own).
SpawnRequest SpawnRequestFor(const ProcessOptions& o, const ChildPipes& pipes) {
  SpawnRequest req;
  req.opts = &o;
  if (pipes.in) req.stdinFd = pipes.in->read.get();
  if (pipes.out) {
    req.stdoutFd = pipes.out->write.get();
    req.stderrFd = pipes.err ? pipes.err->write.get() : pipes.out->write.get();
    if (o.journalStreamFd == 1 || o.journalStreamFd == 2)
      req.journalStream = JournalStreamValue(o.journalStreamFd == 1 ? req.stdoutFd : req.stderrFd);
  }
  return req;
}

// A started child, watched until it ends: feeds its input, collects its output, and kills it at
// the time limit, the output bound or the stop signal.
class ChildWatch {
 public:
  ChildWatch(const ProcessOptions& o, ProcessResult& res, ChildPipes& pipes) : o_(o), res_(res), pid_(res.pid) {
    KeepParentEnds(pipes);
  }

  // Lets the stop signal wake the waiting loop through a pipe.
  void SubscribeToStop() {
    int err = 0;
    wake_ = MakePipe(err);
    stop_ = const_cast<StopSignal*>(o_.stop);
    if (stop_ == nullptr || !wake_) return;
    SetNonBlocking(wake_->write.get());
    SetNonBlocking(wake_->read.get());
    int wfd = wake_->write.get();
    stopHandle_ = stop_->Subscribe([wfd] {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(wfd, &c, 1);
    });
  }

  void UnsubscribeFromStop() {
    if (stopHandle_) stop_->Unsubscribe(*stopHandle_);
  }

  // Runs until the child has ended (or was killed and reaped).
  void WaitForEnd() {
    pidFd_ = Fd(OpenPidFd(pid_));
    if (inFd_.valid() && Input().empty()) inFd_.Close();
    if (o_.timeLimit > Duration::zero()) deadline_ = std::chrono::steady_clock::now() + o_.timeLimit;
    if (Ticking()) nextTick_ = std::chrono::steady_clock::now() + o_.tickInterval;

    while (!reaped_) {
      KillForAnyReason();
      if (killed_) {
        TryReap(true);
        break;
      }
      if (!PollOnce()) break;
      TickWhenDue();
    }
  }

  // Whatever the child wrote before it ended is already in the pipes; programs it left behind may
  // keep them open, so read only what is there now.
  void ReadWhatIsLeft() {
    for (OutStream* s : {&out_, &errs_}) {
      if (!s->open()) continue;
      while (true) {
        pollfd p{s->fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
        char buf[65536];
        ssize_t r = ::read(s->fd.get(), buf, sizeof buf);
        if (r > 0) {
          Deliver(*s, buf, static_cast<size_t>(r), o_);
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      FinishStream(*s, o_);
    }
  }

  // The wait status; -1 when it was lost.
  int Status() const { return status_; }

 private:
  // The parent keeps only its own ends.
  void KeepParentEnds(ChildPipes& pipes) {
    if (pipes.in) {
      pipes.in->read.Close();
      inFd_ = std::move(pipes.in->write);
      SetNonBlocking(inFd_.get());
    }
    if (pipes.out) {
      pipes.out->write.Close();
      out_.fd = std::move(pipes.out->read);
      out_.sink = &res_.output;
      SetNonBlocking(out_.fd.get());
    }
    if (pipes.err) {
      pipes.err->write.Close();
      errs_.fd = std::move(pipes.err->read);
      errs_.isStderr = true;
      errs_.sink = &res_.errorOutput;
      SetNonBlocking(errs_.fd.get());
    }
  }

  const std::string& Input() const {
    static const std::string kNone;
    return o_.stdinBytes ? *o_.stdinBytes : kNone;
  }

  bool HasDeadline() const { return deadline_ != std::chrono::steady_clock::time_point::max(); }

  bool Ticking() const { return o_.onTick && o_.tickInterval > Duration::zero(); }

  void TickWhenDue() {
    if (!Ticking() || reaped_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextTick_) return;
    o_.onTick();
    nextTick_ = now + o_.tickInterval;
  }

  // Milliseconds until the time point (0 when it has passed), capped for poll.
  static int MsUntil(std::chrono::steady_clock::time_point t) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }

  void Kill() {
    if (killed_ || reaped_) return;
    killed_ = true;
    ::kill(o_.ownProcessGroup ? -pid_ : pid_, SIGKILL);
    if (o_.ownProcessGroup) ::kill(pid_, SIGKILL);  // in case the group was not set up yet
  }

  void TryReap(bool block) {
    while (!reaped_) {
      pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        break;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {  // somebody else reaped it; nothing more to learn
        reaped_ = true;
        status_ = -1;
      }
      break;
    }
  }

  // The stop signal, the time limit and the output bound, in that order; the first one that holds
  // is the one the result names.
  void KillForAnyReason() {
    if (stop_ != nullptr && stop_->Fired() && !killed_) {
      res_.stopped = true;
      Kill();
    }
    if (!killed_ && std::chrono::steady_clock::now() >= deadline_) {
      res_.timedOut = true;
      Kill();
    }
    if (!killed_ && (out_.overflow || errs_.overflow)) {
      res_.outputLimitHit = true;
      Kill();
    }
  }

  // How long one poll may wait: without a pid descriptor the exit is looked for regularly, and
  // never past the deadline or the next tick.
  int PollTimeoutMs() const {
    int timeoutMs = pidFd_.valid() ? -1 : 50;
    if (HasDeadline()) {
      const int left = MsUntil(deadline_);
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
    }
    if (Ticking()) {
      const int left = MsUntil(nextTick_);
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
    }
    return timeoutMs;
  }

  void WriteSomeInput() {
    const std::string& input = Input();
    ssize_t w = WriteNoSigpipe(inFd_.get(), input.data() + inputOff_, input.size() - inputOff_);
    if (w > 0) inputOff_ += static_cast<size_t>(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || inputOff_ >= input.size()) inFd_.Close();
  }

  void DrainWakePipe() {
    char buf[16];
    while (::read(wake_->read.get(), buf, sizeof buf) > 0) {
    }
  }

  // Waits once for output, input room, the stop signal or the exit and handles what is ready;
  // false when waiting failed (the child is then killed and reaped).
  bool PollOnce() {
    std::vector<pollfd> pfds;
    auto watch = [&](bool on, int fd, short events) {
      if (!on) return -1;
      pfds.push_back({fd, events, 0});
      return static_cast<int>(pfds.size()) - 1;
    };
    const int iOut = watch(out_.open(), out_.fd.get(), POLLIN);
    const int iErr = watch(errs_.open(), errs_.fd.get(), POLLIN);
    const int iIn = watch(inFd_.valid(), inFd_.get(), POLLOUT);
    const int iWake = watch(stopHandle_.has_value(), stopHandle_ ? wake_->read.get() : -1, POLLIN);
    const int iPid = watch(pidFd_.valid(), pidFd_.get(), POLLIN);

    int n = ::poll(pfds.data(), pfds.size(), PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) return true;
      res_.error = SysError("poll", "", errno);
      Kill();
      TryReap(true);
      return false;
    }
    auto ready = [&](int i, short ev) { return i >= 0 && (pfds[static_cast<size_t>(i)].revents & ev) != 0; };
    if (ready(iOut, POLLIN | POLLHUP | POLLERR)) {
      if (!ReadSome(out_, o_)) FinishStream(out_, o_);
    }
    if (ready(iErr, POLLIN | POLLHUP | POLLERR)) {
      if (!ReadSome(errs_, o_)) FinishStream(errs_, o_);
    }
    if (ready(iIn, POLLOUT | POLLHUP | POLLERR)) WriteSomeInput();
    if (ready(iWake, POLLIN)) DrainWakePipe();
    if (iPid < 0 || ready(iPid, POLLIN | POLLHUP | POLLERR)) TryReap(false);
    // Output closed and no pid descriptor: the child is about to end or runs on without output;
    // the regular tick keeps looking for its exit.
    return true;
  }

  const ProcessOptions& o_;
  ProcessResult& res_;
  const pid_t pid_;
  OutStream out_, errs_;
  Fd inFd_;
  size_t inputOff_ = 0;
  std::optional<Pipe> wake_;
  StopSignal* stop_ = nullptr;
  std::optional<StopSignal::Handle> stopHandle_;
  Fd pidFd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point nextTick_ = std::chrono::steady_clock::time_point::max();
  bool reaped_ = false;
  bool killed_ = false;
  int status_ = 0;
};

// The exit status or the ending signal, from the wait status (-1: lost).
void SetEndStatus(ProcessResult& res, int status) {
  if (status != -1 && WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (status != -1 && WIFSIGNALED(status)) {
    res.exitCode = -1;
    res.signal = WTERMSIG(status);
  }
}

// Why the child did not end by itself, unless an error is already set.
void SetEndError(ProcessResult& res, const ProcessOptions& o, int status) {
  if (res.error) return;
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

}  // namespace

ProcessResult RunProcess(const ProcessOptions& o) {
  ProcessResult res;
  ChildPipes pipes;
  if (!OpenChildPipes(o, pipes, res)) return res;

  int err = 0;
  auto spawned = Spawn(SpawnRequestFor(o, pipes), err);
  if (!spawned) {
    res.error = spawned.error();
    res.startErrno = err;
    return res;
  }
  res.pid = *spawned;
  res.started = true;

  ChildWatch child(o, res, pipes);
  if (o.onStarted) o.onStarted(res.pid);
  child.SubscribeToStop();
  child.WaitForEnd();
  child.ReadWhatIsLeft();
  child.UnsubscribeFromStop();

  SetEndStatus(res, child.Status());
  SetEndError(res, o, child.Status());
  return res;
}

Result<pid_t> StartProcess(const ProcessOptions& opts) {
  ProcessOptions o = opts;
  if (o.output != OutputMode::Inherit) o.output = OutputMode::Discard;
  SpawnRequest req;
  req.opts = &o;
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
