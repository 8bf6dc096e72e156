// Crash handling of the worker: a fault in the main routine or in a driver task is logged with a
// stack trace, a forced update is attempted, and the process ends with the status the runner
// understands (UpdateStaged when an update was staged; ThreadCrash for a driver task; the
// exit-code holder for the main routine).
#pragma once

#include <string>

#include "tutil/exit_status.hpp"
#include "tutil/time.hpp"

namespace zddriver {
struct DeviceLifetimeState;
}

namespace zsw {

// How long a crash path may take from its fault (the 30 s pause of a task's fault and the forced
// update attempt included) before the process ends with the crash status anyway.
inline constexpr tutil::Duration kCrashDeadline = std::chrono::minutes(10);

// The stack of the calling thread as text (one frame per line).
std::string StackTraceText();

// Installs the thread crash handler for every task started through tutil::StartTask, and the
// handlers of fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), which hand the fault to a
// watcher thread that runs the same orderly exit. holder: the main routine's exit-code holder.
// Every crash path first arms the deadline (kCrashDeadline) and then takes no lock that the
// faulting frame may hold (tutil/crash_path.hpp).
void InstallCrashHandlers(tutil::ExitStatus* holder);

// The main routine's fault handler: logs the fault with stack (the faulting thread's stack when
// given, else the calling thread's), stops the driver, makes the forced update attempt and ends
// the process: UpdateStaged when an update was staged, else the holder's value, or ThreadCrash
// when the holder is still Ok, so that a crash is never reported as a clean stop.
[[noreturn]] void handldCrashMain(const std::string& fault, tutil::ExitStatus holder, const std::string& stack = "");

// Makes an exception that leaves the main routine end in handldCrashMain while the throwing
// frames are still on the stack (it reaches std::terminate without unwinding), so the logged
// stack is the one of the throw. holder: the exit-code holder once it exists (may be null).
void InstallMainExceptionHandler(const tutil::ExitStatus* const* holder);

}  // namespace zsw
