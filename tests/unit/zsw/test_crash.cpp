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

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "appidentity/exit_status.hpp"
#include "tutil/process.hpp"
#include "zsw/crash.hpp"

namespace {

[[noreturn]] __attribute__((noinline, section("zs_crash_thrower"))) void ThrowFromTheMainRoutine() { throw std::runtime_error("boom"); }

// In the child: "throw:<holder>" or "signal:<holder>".
const bool kCrashChild = [] {
  const char* mode = std::getenv("ZS_CRASH_CHILD");
  if (mode == nullptr) return false;
  std::string m(mode);
  static appidentity::ExitStatus holder;
  static const appidentity::ExitStatus* holderPtr;
  holder = static_cast<appidentity::ExitStatus>(std::atoi(m.substr(m.find(':') + 1).c_str()));
  holderPtr = &holder;
  if (m.rfind("throw:", 0) == 0) {
    zsw::InstallMainExceptionHandler(&holderPtr);
    ThrowFromTheMainRoutine();
  }
  zsw::InstallCrashHandlers(&holder);
  std::raise(SIGSEGV);
  return true;
}();

tutil::ProcessResult RunChild(const std::string& mode) {
  tutil::ProcessOptions o;
  o.args = {"/proc/self/exe", "--gtest_filter=-*"};
  o.extraEnv = {{"ZS_CRASH_CHILD", mode}};
  o.timeLimit = std::chrono::seconds(60);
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
    appidentity::ExitStatus wantStatus;
    const char* panic;
    const char* stackMark;  // only in the faulting thread's stack; null: the thrower's own frame
  };
  const Case cases[] = {
      // The thrower's frame is on the stack only when it is taken before unwinding (found by
      // its address: the throw machinery may be linked into the program, without names). A
      // holder still at 0 becomes the thread-crash status 2; a set holder is kept.
      {"throw:0", appidentity::ExitStatus::ThreadCrash, "Panic:  boom", nullptr},
      {"throw:15", appidentity::ExitStatus::DeviceInitError, "Panic:  boom", nullptr},
      // The main thread's stack reaches down to __libc_start_main; the watcher thread's does not.
      {"signal:0", appidentity::ExitStatus::ThreadCrash, "Panic:  signal Segmentation fault", "__libc_start_main"},
      {"signal:15", appidentity::ExitStatus::DeviceInitError, "Panic:  signal Segmentation fault", "__libc_start_main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    tutil::ProcessResult r = RunChild(c.mode);
    EXPECT_EQ(r.exitCode, appidentity::Code(c.wantStatus)) << r.output;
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
