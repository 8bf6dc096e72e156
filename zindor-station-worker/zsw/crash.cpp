#include "zsw/crash.hpp"

#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "tutil/clock.hpp"
#include "tutil/crash_path.hpp"
#include "tutil/log.hpp"
#include "tutil/task.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zsw/allocator.hpp"
#include "zsw/supervision.hpp"

namespace zsw {

using namespace std::chrono_literals;
using tutil::Code;
using tutil::ExitStatus;

std::string StackTraceText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (!out.empty()) out += "\n";
    out += names != nullptr ? names[i] : "?";
  }
  // backtrace_symbols returns one block for the array and its texts, so a single free releases it
  // all; null is allowed.
  std::free(names);
  return out;
}

namespace {

void LogPanic(const std::string& fault, const std::string& stack) {
  tutil::LogErrorln("Panic: ", fault, "\n\n", stack);
}

ExitStatus* gHolder = nullptr;

// The crash path's hard deadline: a thread started with the crash handlers waits until a fault
// arms it, then for kCrashDeadline, and ends the process with the crash status (UpdateStaged when
// an update was staged meanwhile), whatever the crash path is stuck on (a lock the allocator or a
// library holds for the faulting frame, a hung transfer). Arming it is async-signal-safe.
sem_t gDeadlineSem;
std::atomic<int> gDeadlineStatus{Code(ExitStatus::ThreadCrash)};
std::atomic<bool> gDeadlineArmed{false};
std::atomic<bool> gDeadlineWatched{false};  // the thread runs (the semaphore is set up)

void DeadlineWatch() {
  while (::sem_wait(&gDeadlineSem) != 0) {
  }
  tutil::WaitFor(kCrashDeadline);
  auto* d = zddriver::Driver();
  std::_Exit(d != nullptr && d->update.installedUpdate.load() ? Code(ExitStatus::UpdateStaged)
                                                              : gDeadlineStatus.load());
}

void StartDeadlineWatch() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::sem_init(&gDeadlineSem, 0, 0);
    std::thread(DeadlineWatch).detach();
    gDeadlineWatched.store(true);
  });
}

// First thing on every crash path: the deadline runs, and locks a faulting frame may hold are
// only tried from here on.
void EnterCrash(ExitStatus status) {
  tutil::EnterCrashPath();
  if (!gDeadlineWatched.load() || gDeadlineArmed.exchange(true)) return;
  gDeadlineStatus.store(Code(status));
  ::sem_post(&gDeadlineSem);
}

// Ends a driver task's fault: wait 30 s (the other tasks go on), forced update, exit.
[[noreturn]] void ThreadCrashExit() {
  tutil::WaitFor(30s);
  if (auto* d = zddriver::Driver()) {
    ForcedUpdateAttempt(*d);
    if (d->update.installedUpdate.load()) std::_Exit(Code(ExitStatus::UpdateStaged));
  }
  // std::_Exit runs no static destructors or atexit handlers, which could touch state that other
  // threads still use.
  std::_Exit(Code(ExitStatus::ThreadCrash));
}

// Fatal signals: the handler notes the signal and its stack and wakes the watcher thread; the
// faulting thread then waits for the process to end.
sem_t gFaultSem;
std::atomic<int> gFaultSignal{0};
std::atomic<bool> gFaultOnMain{false};
pid_t gMainTid = 0;
// Plain data, written only by the thread that wins gFaultTaken; the sem_post after the writes
// publishes it to the watcher.
void* gFaultFrames[64];
int gFaultFrameCount = 0;
std::atomic<bool> gFaultTaken{false};

void FatalSignalHandler(int sig) {
  if (gFaultTaken.exchange(true)) {
    // A second fault (or one in the watcher): nothing more can be done safely.
    for (;;) ::pause();
  }
  const bool onMain = static_cast<pid_t>(::syscall(SYS_gettid)) == gMainTid;
  EnterCrash(onMain && gHolder != nullptr && *gHolder != ExitStatus::Ok ? *gHolder : ExitStatus::ThreadCrash);
  gFaultFrameCount = ::backtrace(gFaultFrames, 64);
  gFaultOnMain.store(onMain);
  gFaultSignal.store(sig);
  ::sem_post(&gFaultSem);
  for (;;) ::pause();
}

void FaultWatcher() {
  // An allocation on this thread must not wait for an arena lock the faulting thread holds.
  UseOwnAllocatorArena();
  while (::sem_wait(&gFaultSem) != 0) {
  }
  int sig = gFaultSignal.load();
  char** names = ::backtrace_symbols(gFaultFrames, gFaultFrameCount);
  std::string stack;
  for (int i = 0; i < gFaultFrameCount; i++) {
    if (!stack.empty()) stack += "\n";
    stack += names != nullptr ? names[i] : "?";
  }
  std::string fault = std::string("signal ") + ::strsignal(sig);
  if (gFaultOnMain.load()) handldCrashMain(fault, gHolder != nullptr ? *gHolder : ExitStatus::Ok, stack);
  tutil::LogErrorln("Handle crash in thread");
  LogPanic(fault, stack);
  tutil::LogErrorln("Forcing update check..");
  ThreadCrashExit();
}

}  // namespace

void handldCrashMain(const std::string& fault, ExitStatus holder, const std::string& stack) {
  EnterCrash(holder != ExitStatus::Ok ? holder : ExitStatus::ThreadCrash);
  tutil::LogErrorln("Handle crash main");
  LogPanic(fault, stack.empty() ? StackTraceText() : stack);
  tutil::LogErrorln("Forcing update check..");
  if (auto* d = zddriver::Driver()) {
    if (d->run.ShouldRun()) d->Stop();
    ForcedUpdateAttempt(*d);
    if (d->update.installedUpdate.load()) std::_Exit(Code(ExitStatus::UpdateStaged));
  }
  std::_Exit(Code(holder != ExitStatus::Ok ? holder : ExitStatus::ThreadCrash));
}

namespace {
// Points at the holder's pointer, so a holder created after the handler is installed is still
// found when the fault comes.
const ExitStatus* const* gMainHolder = nullptr;
pid_t gTerminateMainTid = 0;

[[noreturn]] void OnTerminate() {
  const bool onMain = static_cast<pid_t>(::syscall(SYS_gettid)) == gTerminateMainTid;
  ExitStatus held = (gMainHolder != nullptr && *gMainHolder != nullptr) ? **gMainHolder : ExitStatus::Ok;
  // Nothing unwound: the throwing frames keep their locks.
  EnterCrash(onMain && held != ExitStatus::Ok ? held : ExitStatus::ThreadCrash);
  std::string stack = StackTraceText();  // still the throwing thread's frames
  std::string fault = "unknown exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fault = ex.what();
    } catch (...) {
    }
  } else {
    fault = "terminate called";
  }
  ExitStatus holder = (gMainHolder != nullptr && *gMainHolder != nullptr) ? **gMainHolder : ExitStatus::Ok;
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == gTerminateMainTid) handldCrashMain(fault, holder, stack);
  tutil::LogErrorln("Handle crash in thread");
  LogPanic(fault, stack);
  tutil::LogErrorln("Forcing update check..");
  ThreadCrashExit();
}
}  // namespace

void InstallMainExceptionHandler(const ExitStatus* const* holder) {
  StartDeadlineWatch();
  gMainHolder = holder;
  gTerminateMainTid = static_cast<pid_t>(::syscall(SYS_gettid));
  std::set_terminate(OnTerminate);
}

void InstallCrashHandlers(ExitStatus* holder) {
  StartDeadlineWatch();
  gHolder = holder;
  tutil::SetThreadCrashHandler([](const std::string& task, const std::string& fault) {
    EnterCrash(ExitStatus::ThreadCrash);
    tutil::LogErrorln("Handle crash in thread");
    // The task helper catches the fault after unwinding: this is the stack of its handler.
    LogPanic(fault + " (task " + task + ", stack taken after unwinding)", StackTraceText());
    tutil::LogErrorln("Forcing update check..");
    ThreadCrashExit();
  });

  gMainTid = static_cast<pid_t>(::syscall(SYS_gettid));
  ::sem_init(&gFaultSem, 0, 0);
  {
    void* warm[2];
    (void)::backtrace(warm, 2);  // loads the unwinder now, not inside a signal handler
  }
  std::thread(FaultWatcher).detach();
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = FatalSignalHandler;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace zsw
