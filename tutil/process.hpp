// Runs external programs: always with an argument list (never through a shell), optionally with a
// working directory, standard input bytes, extra environment variables, a time limit and a stop
// signal. The time limit is measured in real time (steady clock): it guards against programs that
// hang, whatever clock the rest of the process uses. Every child starts with only its standard
// streams open (no socket or file of this process) and an environment without this process's
// secrets (proxy settings without their user information).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tutil/clock.hpp"
#include "tutil/error.hpp"
#include "tutil/time.hpp"

namespace tutil {

// Where the child's standard output and standard error go.
enum class OutputMode {
  Combined,  // both into one pipe, collected in ProcessResult::output (in arrival order)
  Separate,  // output -> ProcessResult::output, error output -> ProcessResult::errorOutput
  Inherit,   // the parent's own standard output and standard error
  Discard,   // /dev/null
};

struct ProcessOptions {
  // args[0] is the program: a name without "/" is looked up on PATH, anything else is a path
  // (relative paths are taken from the working directory below, as exec does).
  std::vector<std::string> args;
  // Working directory of the child; empty keeps the parent's.
  std::string dir;
  // Bytes written to the child's standard input, which is then closed. Without them the child
  // reads /dev/null.
  std::optional<std::string> stdinBytes;
  OutputMode output = OutputMode::Combined;
  // Real-time limit; zero or negative means none. When it expires the child (its whole process
  // group, see below) gets SIGKILL.
  Duration timeLimit{0};
  // The child leads a process group of its own, so that killing it also kills the programs it
  // started. False keeps it in the parent's group (then only the child itself is killed).
  bool ownProcessGroup = true;
  // Called on the waiting thread for each line of output as it arrives, with its line end; a last
  // line without a line end is passed without one when the stream ends. fromStderr tells which
  // stream it came from (always false in Combined mode).
  std::function<void(std::string_view line, bool fromStderr)> onLine;
  // Whether the output is also collected into the result (turn off for long-running children
  // whose output is only passed on through onLine).
  bool keepOutput = true;
  // Most bytes collected from each output stream; 0 means no bound. A child that writes more is
  // killed like at the time limit, with what was collected up to the bound.
  size_t maxOutputBytes = 0;
  // Called with the child's pid once it runs (for example to forward signals to it).
  std::function<void(pid_t pid)> onStarted;
  // Called on the waiting thread at least every tickInterval while the child runs, whether or
  // not it writes anything (real time, like the time limit); zero or negative means never. It
  // lets a long wait show that the waiting thread is alive (the runner's service watchdog).
  Duration tickInterval{0};
  std::function<void()> onTick;
  // Added to (or replacing entries of) the parent's environment.
  std::vector<std::pair<std::string, std::string>> extraEnv;
  // 1 or 2 (with Combined or Separate output): the child's JOURNAL_STREAM names that output pipe,
  // as a service manager names the journal's stream, so that a child which then starts each line
  // with its priority prefix (tutil/journal_stream.hpp) does so here too and onLine gets the
  // prefixed lines. 0: JOURNAL_STREAM stays as the parent has it.
  int journalStreamFd = 0;
  // When it fires the child is killed like at the time limit. Not owned.
  const StopSignal* stop = nullptr;
};

struct ProcessResult {
  // Exit status of the child; -1 when it was ended by a signal or never ran.
  int exitCode = -1;
  // The signal that ended the child (0 when it exited or never ran).
  int signal = 0;
  bool started = false;
  bool timedOut = false;  // killed at the time limit
  bool stopped = false;   // killed because the stop signal fired
  bool outputLimitHit = false;  // killed for writing more than maxOutputBytes
  pid_t pid = -1;
  std::string output;
  std::string errorOutput;
  // The program could not be started, was killed or ended by a signal. A non-zero exit status
  // alone is not an error here: callers decide what it means.
  std::optional<Error> error;
  // The errno of a failed start (ENOENT, EACCES, ...), else 0.
  int startErrno = 0;

  bool Succeeded() const { return !error && exitCode == 0; }
};

// Starts the program and waits for it to end (or for the time limit / stop signal).
ProcessResult RunProcess(const ProcessOptions& opts);

// Starts the program without waiting for it and returns its pid. Output goes to /dev/null unless
// opts.output is Inherit; the time limit, stop signal and line callback are not used. The child is
// reaped in the background when it ends.
Result<pid_t> StartProcess(const ProcessOptions& opts);

// Conventional lower-case text of a signal: "interrupt", "terminated", "killed", ...
std::string SignalText(int sig);

}  // namespace tutil
