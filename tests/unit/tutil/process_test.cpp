#include "tutil/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "support/emulation.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tutil/files.hpp"

namespace tutil {
namespace {

using namespace std::chrono_literals;

ProcessOptions Sh(const std::string& script) {
  ProcessOptions o;
  o.args = {"/bin/sh", "-c", script};
  return o;
}

// True when the process is gone or only a zombie is left of it (waits briefly: a SIGKILL sent to a
// group is delivered asynchronously).
bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 200; i++) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, ExitStatusAndSignalDeath) {
  struct Case {
    const char* script;
    int exitCode;
    int signal;
    const char* error;  // nullptr: no error expected
  } cases[] = {
      {"exit 0", 0, 0, nullptr},
      {"exit 3", 3, 0, nullptr},
      {"exit 255", 255, 0, nullptr},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = RunProcess(Sh(c.script));
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    if (c.error == nullptr) {
      EXPECT_FALSE(r.error.has_value()) << r.error->What();
    } else {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->What(), c.error);
    }
    EXPECT_EQ(r.Succeeded(), c.exitCode == 0);
  }
}

TEST(Process, SignalsBlockedInParentStillReachChild) {
  // A signal thread keeps SIGTERM blocked in every thread; the child must not inherit that.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  ProcessResult r = RunProcess(Sh("kill -TERM $$; sleep 5"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(Process, TimeLimitKillsChildIgnoringTermAndItsGroup) {
  // The shell ignores SIGTERM, starts a grandchild and tells its pid.
  ProcessOptions o = Sh("trap '' TERM; sleep 60 & echo $!; wait; wait");
  o.timeLimit = 300ms;
  ProcessResult r = RunProcess(o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->What().find("time limit"), std::string::npos);
  pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
  EXPECT_TRUE(ProcessGone(grandchild)) << "grandchild " << grandchild << " survived";
  EXPECT_TRUE(ProcessGone(r.pid));
}

TEST(Process, TimeLimitWithParentGroupKillsOnlyTheChild) {
  ProcessOptions o = Sh("sleep 60 & echo $!; wait");
  o.timeLimit = 200ms;
  o.ownProcessGroup = false;
  pid_t pgid = -2;
  o.onStarted = [&](pid_t pid) { pgid = getpgid(pid); };
  ProcessResult r = RunProcess(o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(pgid, getpgrp());
  pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
  EXPECT_EQ(kill(grandchild, 0), 0) << "grandchild outside the killed group should live";
  kill(grandchild, SIGKILL);
}

TEST(Process, OwnProcessGroupByDefault) {
  if (testsupport::SpawnIsEmulatedFork()) GTEST_SKIP() << testsupport::kEmulatedForkReason;
  ProcessOptions o = Sh("sleep 0.2");
  pid_t seen = -1, pgid = -1;
  o.onStarted = [&](pid_t pid) {
    seen = pid;
    pgid = getpgid(pid);
  };
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(seen, r.pid);
  EXPECT_EQ(pgid, r.pid);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, StandardInputReachesChild) {
  struct Case {
    std::string input;
  } cases[] = {{""}, {"hello\nworld"}, {std::string(3 * 1024 * 1024, 'x') + "end"}};
  for (const auto& c : cases) {
    ProcessOptions o;
    o.args = {"cat"};
    o.stdinBytes = c.input;
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output.size(), c.input.size());
    EXPECT_TRUE(r.output == c.input);
  }
}

TEST(Process, ChildThatIgnoresInputDoesNotHangOrKillParent) {
  ProcessOptions o = Sh("exit 4");
  o.stdinBytes = std::string(4 * 1024 * 1024, 'y');  // more than a pipe holds; the reader goes away
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exitCode, 4);
}

TEST(Process, LargeOutputOnBothStreamsIsCollected) {
  // Both streams carry more than a pipe buffer; reading only one would deadlock.
  ProcessOptions o = Sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo done");
  o.output = OutputMode::Separate;
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.size(), 3000000u + 5u);
  EXPECT_EQ(r.errorOutput.size(), 2000000u);
}

// An output bound: up to it the run is ordinary; past it the child is killed at once (not after
// its sleep) with what came up to the bound, and the result says why.
TEST(Process, OutputBoundKillsAChildThatWritesMore) {
  struct Row {
    int bytes;
    bool hit;
  };
  for (const Row& r : {Row{10, false}, Row{11, true}, Row{300000, true}}) {
    ProcessOptions o = Sh("head -c " + std::to_string(r.bytes) + " /dev/zero; " + (r.hit ? "sleep 30" : "true"));
    o.output = OutputMode::Separate;
    o.maxOutputBytes = 10;
    auto t0 = std::chrono::steady_clock::now();
    ProcessResult res = RunProcess(o);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << r.bytes;
    EXPECT_EQ(res.outputLimitHit, r.hit) << r.bytes;
    EXPECT_EQ(res.output.size(), 10u) << r.bytes;
    if (r.hit) {
      ASSERT_TRUE(res.error) << r.bytes;
      EXPECT_EQ(res.error->What(), "killed after writing more than 10 bytes of output");
    } else {
      EXPECT_TRUE(res.Succeeded()) << r.bytes;
    }
  }
}

// A silent child still gives the waiting thread its ticks (the runner's watchdog comes from
// there), and a chatty one does not starve them: the child runs until the third tick lets it end.
TEST(Process, TicksWhileTheChildRunsWithOrWithoutOutput) {
  for (const char* chatter : {"", "echo line; "}) {
    testsupport::TempDir dir;
    const std::string flag = dir.path() + "/go";
    ProcessOptions o = Sh(std::string("while [ ! -e '") + flag + "' ]; do " + chatter + "sleep 0.01; done; echo end");
    o.output = OutputMode::Separate;
    o.tickInterval = 20ms;
    int ticks = 0;
    o.onTick = [&] {
      if (++ticks == 3) std::ofstream(flag).put('x');
    };
    o.timeLimit = 10s;  // a child that never saw its third tick would end here, and fail below
    ProcessResult r = RunProcess(o);
    EXPECT_TRUE(r.Succeeded()) << chatter << (r.error ? r.error->What() : "");
    EXPECT_FALSE(r.timedOut) << chatter;
    EXPECT_GE(ticks, 3) << chatter;
    EXPECT_TRUE(r.output.ends_with("end\n")) << chatter;
  }
}

TEST(Process, CombinedAndSeparateOutput) {
  const char* script = "echo out; echo err >&2; echo out2";
  ProcessOptions combined = Sh(script);
  ProcessResult c = RunProcess(combined);
  EXPECT_EQ(c.output, "out\nerr\nout2\n");
  EXPECT_EQ(c.errorOutput, "");

  ProcessOptions separate = Sh(script);
  separate.output = OutputMode::Separate;
  ProcessResult s = RunProcess(separate);
  EXPECT_EQ(s.output, "out\nout2\n");
  EXPECT_EQ(s.errorOutput, "err\n");

  ProcessOptions discard = Sh(script);
  discard.output = OutputMode::Discard;
  ProcessResult d = RunProcess(discard);
  EXPECT_EQ(d.output, "");
  EXPECT_EQ(d.exitCode, 0);
}

TEST(Process, LineCallbackSeesEachLineAsItArrives) {
  ProcessOptions o = Sh("printf 'a\\nbb\\n'; printf 'e1\\n' >&2; printf 'partial'");
  o.output = OutputMode::Separate;
  o.keepOutput = false;
  std::vector<std::pair<std::string, bool>> lines;
  o.onLine = [&](std::string_view line, bool fromStderr) { lines.emplace_back(std::string(line), fromStderr); };
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.output, "");  // not kept
  std::vector<std::pair<std::string, bool>> want = {{"a\n", false}, {"bb\n", false}, {"partial", false}};
  std::vector<std::pair<std::string, bool>> out, err;
  for (auto& l : lines) (l.second ? err : out).push_back(l);
  EXPECT_EQ(out, want);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].first, "e1\n");
}

TEST(Process, LinesSplitAcrossWritesAreJoined) {
  ProcessOptions o = Sh("printf 'hel'; sleep 0.1; printf 'lo\\nwor'; sleep 0.1; printf 'ld\\n'");
  std::vector<std::string> lines;
  o.onLine = [&](std::string_view line, bool) { lines.emplace_back(line); };
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(lines, (std::vector<std::string>{"hello\n", "world\n"}));
  EXPECT_EQ(r.output, "hello\nworld\n");
}

TEST(Process, ProgramThatCannotStart) {
  if (testsupport::SpawnIsEmulatedFork()) GTEST_SKIP() << testsupport::kEmulatedForkReason;
  testsupport::TempDir dir;
  std::string notExec = dir.WriteFile("script.sh", "#!/bin/sh\necho hi\n");
  chmod(notExec.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    int err;
    std::string text;
  } cases[] = {
      {{"zs-no-such-program-4711"}, "", ENOENT, "exec: \"zs-no-such-program-4711\": executable file not found in $PATH"},
      {{"/nonexistent/prog"}, "", ENOENT, "start /nonexistent/prog: no such file or directory"},
      {{notExec}, "", EACCES, "start " + notExec + ": permission denied"},
      {{"./zindorstationworker"}, dir.Sub("v/1_0_821"), ENOENT, "chdir " + dir.Sub("v/1_0_821") + ": no such file or directory"},
      {{"./missing"}, dir.path(), ENOENT, "start ./missing: no such file or directory"},
      {{}, "", EINVAL, "start: no program given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ProcessOptions o;
    o.args = c.args;
    o.dir = c.dir;
    bool startedCalled = false;
    o.onStarted = [&](pid_t) { startedCalled = true; };
    ProcessResult r = RunProcess(o);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(startedCalled);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.startErrno, c.err);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->What(), c.text);

    auto started = StartProcess(o);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().What(), c.text);
  }
}

TEST(Process, WorkingDirectoryRelativeProgramAndEnvironment) {
  testsupport::TempDir dir;
  std::string prog = dir.WriteFile("v/1_0_820/tool", "#!/bin/sh\npwd\necho \"$ZS_TEST_VALUE|$HOME\"\n");
  chmod(prog.c_str(), 0755);
  ProcessOptions o;
  o.args = {"./tool"};
  o.dir = dir.Sub("v/1_0_820");
  o.extraEnv = {{"ZS_TEST_VALUE", "a b"}, {"HOME", "/nowhere"}};
  ProcessResult r = RunProcess(o);
  ASSERT_FALSE(r.error.has_value()) << r.error->What();
  char real[4096];
  ASSERT_NE(realpath(o.dir.c_str(), real), nullptr);
  EXPECT_EQ(r.output, std::string(real) + "\na b|/nowhere\n");
}

TEST(Process, JournalStreamNamesTheChildsOutputPipe) {
  // What a child that follows the journal's stream protocol finds: JOURNAL_STREAM against the
  // device and inode of its own standard output and error.
  const std::string script =
      "exec 3>&1; echo \"$JOURNAL_STREAM|$(stat -L -c %d:%i /proc/self/fd/3)|$(stat -L -c %d:%i /proc/self/fd/2)\"";
  testsupport::ScopedEnv parents("JOURNAL_STREAM", "7:9");
  struct Case {
    int fd;
    OutputMode mode;
    int named;  // which stream the child's JOURNAL_STREAM names (0: the parent's value)
  } cases[] = {{2, OutputMode::Separate, 2}, {1, OutputMode::Separate, 1}, {2, OutputMode::Combined, 2},
               {0, OutputMode::Separate, 0}, {3, OutputMode::Separate, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd);
    ProcessOptions o = Sh(script);
    o.output = c.mode;
    o.journalStreamFd = c.fd;
    ProcessResult r = RunProcess(o);
    ASSERT_TRUE(r.Succeeded()) << r.output << r.errorOutput;
    std::string line = r.output.substr(0, r.output.find('\n'));
    auto bar1 = line.find('|'), bar2 = line.rfind('|');
    ASSERT_NE(bar1, bar2) << line;
    const std::string env = line.substr(0, bar1), out = line.substr(bar1 + 1, bar2 - bar1 - 1),
                      err = line.substr(bar2 + 1);
    EXPECT_EQ(out == err, c.mode == OutputMode::Combined) << line;
    EXPECT_EQ(env, c.named == 1 ? out : c.named == 2 ? err : std::string("7:9")) << line;
  }
}

TEST(Process, StopSignalKillsChildEarly) {
  auto stop = NewStopSignal();
  ProcessOptions o = Sh("trap '' TERM; sleep 60");
  o.stop = stop.get();
  o.timeLimit = 60s;
  std::thread firer;
  o.onStarted = [&](pid_t) { firer = std::thread([&] { stop->Fire(); }); };
  ProcessResult r = RunProcess(o);
  firer.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGKILL);

  // A signal that fired before the call ends the child at once too.
  o.onStarted = nullptr;
  ProcessResult again = RunProcess(o);
  EXPECT_TRUE(again.stopped);
}

TEST(Process, StartWithoutWaiting) {
  testsupport::TempDir dir;
  ProcessOptions o = Sh("echo started > marker");
  o.dir = dir.path();
  auto pid = StartProcess(o);
  ASSERT_TRUE(pid.has_value()) << pid.error().What();
  EXPECT_GT(*pid, 0);
  std::string content;
  for (int i = 0; i < 500 && content.empty(); i++) {
    std::ifstream f(dir.Sub("marker"));
    std::getline(f, content);
    if (content.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(content, "started");
  EXPECT_TRUE(ProcessGone(*pid));  // reaped in the background, or about to be
}

// A child starts with its standard streams only: a socket or file this process opened without
// close-on-exec (as libraries do) is not inherited, whichever way the child is started.
TEST(Process, ChildrenInheritNoDescriptorBeyondTheirStandardStreams) {
  testsupport::TempDir dir;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // no SOCK_CLOEXEC
  const int file = ::open(dir.Sub("held").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(file, 3);
  std::string probe;
  for (int fd : {pair[0], pair[1], file}) probe += "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo leaked " + std::to_string(fd) + "; ";
  probe += "ls /proc/$$/fd | wc -l";
  for (OutputMode mode : {OutputMode::Combined, OutputMode::Separate}) {
    ProcessOptions o = Sh(probe);
    o.output = mode;
    ProcessResult r = RunProcess(o);
    EXPECT_TRUE(r.Succeeded()) << r.output;
    EXPECT_EQ(r.output.find("leaked"), std::string::npos) << r.output;
  }
  ProcessOptions started = Sh(probe + " > " + dir.Sub("started.out"));
  ASSERT_TRUE(StartProcess(started).has_value());
  std::string text;
  for (int i = 0; i < 500 && text.empty(); i++) {
    text = ReadFile(dir.Sub("started.out")).value_or("");
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(file);
}

// The proxy settings a child gets carry no user information (a password of the station's proxy
// account stays in this process); the rest of the environment is passed on as it is.
TEST(Process, ProxySettingsReachChildrenWithoutTheirUserInformation) {
  struct Case {
    const char* name;
    const char* value;
    const char* child;  // what the child sees
  };
  const Case cases[] = {
      {"https_proxy", "http://station:pw-1@proxy.lan:3128/", "http://proxy.lan:3128/"},
      {"HTTP_PROXY", "station:pw-2@10.0.0.1:8080", "10.0.0.1:8080"},
      {"all_proxy", "socks5h://u@p:1080", "socks5h://p:1080"},
      {"ALL_PROXY", "http://proxy.lan:3128", "http://proxy.lan:3128"},
      {"no_proxy", "localhost,a@b", "localhost,a@b"},
      {"ZS_TEST_VALUE", "http://u:pw-3@h/", "http://u:pw-3@h/"},
  };
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  std::string script;
  for (const Case& c : cases) {
    env.push_back(std::make_unique<testsupport::ScopedEnv>(c.name, c.value));
    script += std::string("echo \"$") + c.name + "\"; ";
  }
  ProcessResult r = RunProcess(Sh(script));
  ASSERT_TRUE(r.Succeeded()) << r.output;
  std::string want;
  for (const Case& c : cases) want += std::string(c.child) + "\n";
  EXPECT_EQ(r.output, want);
}

TEST(Process, SignalTexts) {
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGKILL), "killed");
}

}  // namespace
}  // namespace tutil
