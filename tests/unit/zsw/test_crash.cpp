// Crash handling of the main routine: a fault on the main thread never ends with status 0, and
// the logged stack is the faulting thread's (for an exception, the stack where it was thrown).
//
// The faults happen in a child started from this test program with ZS_CRASH_CHILD set: the
// child faults while its static objects are built, on its main thread and outside any test, so
// that no handler of the test framework catches the exception first (as in the worker's main
// routine, where nothing catches it).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "settings/worker_settings.hpp"
#include "tutil/clock.hpp"
#include "tutil/exit_status.hpp"
#include "tutil/log.hpp"
#include "tutil/process.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zsw/crash.hpp"

namespace {

[[noreturn]] __attribute__((noinline, section("zs_crash_thrower"))) void ThrowFromTheMainRoutine() { throw std::runtime_error("boom"); }

// A log target that faults (SIGSEGV) the first time the thread it is armed for writes to it (a
// fault inside logging: the logger's lock is held), or that never returns once it hangs (a crash
// path stuck on something no lock rule can help: an allocator lock, a transfer).
struct TrapSink final : tutil::LogSink {
  enum class Trap { Fault, Hang };
  explicit TrapSink(Trap t) : trap(t) {}
  void Write(std::string_view) override {
    if (hangs.load()) {
      for (;;) ::pause();
    }
    if (std::this_thread::get_id() != armedFor.load()) return;
    armedFor.store(std::thread::id());
    std::raise(SIGSEGV);
  }
  Trap trap;
  std::atomic<std::thread::id> armedFor{};  // Fault: the thread whose next line faults
  std::atomic<bool> hangs{false};           // Hang: every line from now on
};

// The child's fault on a driver thread while the main thread drives a manual fake clock: it lets
// the crash path pass its 30 s pause (waiters: that pause and the deadline), or only the deadline.
[[noreturn]] void ThreadFaultOnFakeClock(TrapSink::Trap trap, bool toTheDeadline) {
  static tutil::FakeClock clock(tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51), false);
  tutil::SetClock(&clock);
  static tutil::ExitStatus holder = tutil::ExitStatus::Ok;
  zsw::InstallCrashHandlers(&holder);
  auto sink = std::make_shared<TrapSink>(trap);
  tutil::GetLogger().AddSink(sink);
  std::thread([sink] {
    if (sink->trap == TrapSink::Trap::Fault) {
      sink->armedFor.store(std::this_thread::get_id());
      tutil::Log("a line whose sink faults");
    }
    sink->hangs.store(true);  // the crash path's first line never returns
    std::raise(SIGSEGV);
  }).detach();
  if (toTheDeadline) {
    clock.AwaitWaiters(1);  // only the deadline waits: the crash path hangs in its first line
    clock.Advance(zsw::kCrashDeadline - std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a deadline too early
    const char alive[] = "still running before the deadline\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, alive, sizeof alive - 1);
    clock.Advance(std::chrono::seconds(1));
  } else {
    clock.AwaitWaiters(2);
    clock.Advance(std::chrono::seconds(30));
  }
  for (;;) ::pause();
}

// In the child: "throw:<holder>", "signal:<holder>", "throw-holding-update-lock:0",
// "fault-inside-logging:0" or "stuck-to-the-deadline:0".
// Not inlined into the start-up code that runs it: there, in an optimised build with link-time
// optimisation, the throw found a handler (start-up's own) and unwound the thrower's frame first.
const bool kCrashChild = []() __attribute__((noinline)) {
  const char* mode = std::getenv("ZS_CRASH_CHILD");
  if (mode == nullptr) return false;
  std::string m(mode);
  if (m.rfind("throw-holding-update-lock:", 0) == 0) {
    // The main routine throws while it holds the update state's lock (nothing unwinds): the
    // forced update of the crash path must not wait for it.
    static tutil::ExitStatus holder = tutil::ExitStatus::Ok;
    static const tutil::ExitStatus* holderPtr = &holder;
    auto* d = new zddriver::DeviceLifetimeState(settings::WorkerSettings{});
    zddriver::SetDriver(d);
    zsw::InstallMainExceptionHandler(&holderPtr);
    zsw::InstallCrashHandlers(&holder);
    d->update.mu.lock();
    ThrowFromTheMainRoutine();
  }
  if (m.rfind("fault-inside-logging:", 0) == 0) ThreadFaultOnFakeClock(TrapSink::Trap::Fault, false);
  if (m.rfind("stuck-to-the-deadline:", 0) == 0) ThreadFaultOnFakeClock(TrapSink::Trap::Hang, true);
  static tutil::ExitStatus holder;
  static const tutil::ExitStatus* holderPtr;
  holder = static_cast<tutil::ExitStatus>(std::atoi(m.substr(m.find(':') + 1).c_str()));
  holderPtr = &holder;
  if (m.rfind("throw:", 0) == 0) {
    zsw::InstallMainExceptionHandler(&holderPtr);
    ThrowFromTheMainRoutine();
  }
  zsw::InstallCrashHandlers(&holder);
  std::raise(SIGSEGV);
  return true;
}();

tutil::ProcessResult RunChild(const std::string& mode, std::chrono::seconds limit = std::chrono::seconds(60)) {
  tutil::ProcessOptions o;
  o.args = {"/proc/self/exe", "--gtest_filter=-*"};
  o.extraEnv = {{"ZS_CRASH_CHILD", mode}};
  o.timeLimit = limit;  // a crash path that hangs fails the test here
  return tutil::RunProcess(o);
}

}  // namespace

// The thrower's code is alone in its section, whose ends the linker names.
extern "C" const char __start_zs_crash_thrower[];
extern "C" const char __stop_zs_crash_thrower[];

namespace {

// True when a frame of the logged stack lies in the thrower's code: it is on the stack only when
// the stack is taken before unwinding. The program's own frames carry no name (it exports none)
// and show as "<program>(+0x<offset from the load address>)", the same in the child as here.
bool StackHoldsTheThrower(const std::string& stack) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(__start_zs_crash_thrower, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map)
    return false;
  const uintptr_t first = reinterpret_cast<uintptr_t>(__start_zs_crash_thrower) - map->l_addr;
  // A call that never returns may be the last instruction: its return address is the end.
  const uintptr_t last = reinterpret_cast<uintptr_t>(__stop_zs_crash_thrower) - map->l_addr;
  for (size_t at = stack.find("(+0x"); at != std::string::npos; at = stack.find("(+0x", at + 1)) {
    const uintptr_t offset = std::strtoull(stack.c_str() + at + 4, nullptr, 16);
    if (offset >= first && offset <= last) return true;
  }
  return false;
}

}  // namespace

TEST(CrashMain, FaultOnTheMainThreadLogsItsOwnStackAndNeverExitsZero) {
  ASSERT_FALSE(kCrashChild);
  struct Case {
    const char* mode;
    tutil::ExitStatus wantStatus;
    const char* panic;
    const char* stackMark;  // only in the faulting thread's stack; null: the thrower's own frame
  };
  const Case cases[] = {
      // The thrower's frame is on the stack only when it is taken before unwinding (found by
      // its address: the throw machinery may be linked into the program, without names). A
      // holder still at 0 becomes the thread-crash status 2; a set holder is kept.
      {"throw:0", tutil::ExitStatus::ThreadCrash, "Panic:  boom", nullptr},
      {"throw:15", tutil::ExitStatus::DeviceInitError, "Panic:  boom", nullptr},
      // The main thread's stack reaches down to __libc_start_main; the watcher thread's does not.
      {"signal:0", tutil::ExitStatus::ThreadCrash, "Panic:  signal Segmentation fault", "__libc_start_main"},
      {"signal:15", tutil::ExitStatus::DeviceInitError, "Panic:  signal Segmentation fault", "__libc_start_main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    tutil::ProcessResult r = RunChild(c.mode);
    EXPECT_EQ(r.exitCode, tutil::Code(c.wantStatus)) << r.output;
    EXPECT_NE(r.output.find("Handle crash main"), std::string::npos) << r.output;
    size_t panic = r.output.find(c.panic);
    ASSERT_NE(panic, std::string::npos) << r.output;
    size_t end = r.output.find("Forcing update check..", panic);
    ASSERT_NE(end, std::string::npos) << r.output;
    const std::string stack = r.output.substr(panic, end - panic);
    if (c.stackMark != nullptr) {
      EXPECT_NE(stack.find(c.stackMark), std::string::npos) << r.output;
    } else {
      EXPECT_TRUE(StackHoldsTheThrower(stack)) << r.output;
    }
  }
}

// The crash path waits for no lock a faulting frame may hold: the main routine's exception while
// the update state is locked, and a fault inside a log sink (the logger's lock held), both end in
// order with the crash status instead of hanging until killed.
TEST(CrashPath, WaitsForNoLockTheFaultingFrameHolds) {
  ASSERT_FALSE(kCrashChild);
  struct Case {
    const char* mode;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {"throw-holding-update-lock:0",
       {"Handle crash main", "Forcing update check..", "Update, skipped, the crashed code holds the update state."}},
      {"fault-inside-logging:0", {"Handle crash in thread", "Panic:  signal Segmentation fault", "Forcing update check.."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    tutil::ProcessResult r = RunChild(c.mode, std::chrono::seconds(30));
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, tutil::Code(tutil::ExitStatus::ThreadCrash)) << r.output;
    for (const char* line : c.lines) EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
}

// A crash path stuck on what no lock rule helps (here a log target that never returns) ends the
// process with the crash status once its deadline has passed on the process clock, not before.
TEST(CrashPath, HasAHardDeadline) {
  ASSERT_FALSE(kCrashChild);
  tutil::ProcessResult r = RunChild("stuck-to-the-deadline:0", std::chrono::seconds(30));
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, tutil::Code(tutil::ExitStatus::ThreadCrash)) << r.output;
  EXPECT_NE(r.output.find("still running before the deadline"), std::string::npos) << r.output;
}
