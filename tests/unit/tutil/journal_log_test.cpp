// Log priorities on the console that is the journal's stream, and nowhere else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tutil/circbuf.hpp"
#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/journal_stream.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A console file, the logger writing to it (and to a memory log) with the runner's time stamps,
// and the previous logger set-up back at the end.
class ConsoleFile {
 public:
  explicit ConsoleFile(const TempDir& dir, const std::string& name = "console") : path_(dir.Sub(name)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    saved_ = GetLogger().Sinks();
  }
  ~ConsoleFile() {
    GetLogger().SetSinks(saved_);
    GetLogger().SetPrefix(LogPrefix::None);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  // Logs one line of each priority through a sink made now (it reads JOURNAL_STREAM as it is).
  std::shared_ptr<FdSink> LogEachPriority(const std::shared_ptr<MemLog>& memLog) {
    auto sink = std::make_shared<FdSink>(fd_);
    GetLogger().SetSinks({sink, memLog});
    GetLogger().SetPrefix(LogPrefix::UTCDateTime);
    Log("Query device provision..");
    LogWarnf("Offline, config %s.", "used");
    LogErrorln("Error getting frame,", "no camera");
    LogError("Panic: fault\n\nframe 1\nframe 2");
    return sink;
  }
  std::string Text() const { return ReadFile(path_).value_or("?"); }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<LogSinkPtr> saved_;
};

TEST(JournalStream, TheConsoleNamedByJournalStreamGetsPrioritiesAndNoStamp) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 15, 51));
  TempDir dir;
  ConsoleFile console(dir);
  ScopedEnv env("JOURNAL_STREAM", JournalStreamValue(console.fd()));
  auto memLog = std::make_shared<MemLog>();
  EXPECT_TRUE(console.LogEachPriority(memLog)->Journal());
  EXPECT_EQ(console.Text(),
            "<6>Query device provision..\n"
            "<4>Offline, config used.\n"
            "<3>Error getting frame, no camera\n"
            "<3>Panic: fault\n<3>\n<3>frame 1\n<3>frame 2\n");
  // The memory log goes to the service: the logger's text (its stamp, then the memory log's own),
  // never a prefix.
  EXPECT_EQ(memLog->String(),
            "2026/12/19 03:15:51 2026/12/19 03:15:51 Query device provision..\n"
            "2026/12/19 03:15:51 2026/12/19 03:15:51 Offline, config used.\n"
            "2026/12/19 03:15:51 2026/12/19 03:15:51 Error getting frame, no camera\n"
            "2026/12/19 03:15:51 2026/12/19 03:15:51 Panic: fault\n\nframe 1\nframe 2\n");
}

TEST(JournalStream, AnyOtherConsoleKeepsItsLinesUnchanged) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 15, 51));
  TempDir dir;
  ConsoleFile other(dir, "journal");
  const std::string otherStream = JournalStreamValue(other.fd()).value();
  const std::string kPlain =
      "2026/12/19 03:15:51 Query device provision..\n"
      "2026/12/19 03:15:51 Offline, config used.\n"
      "2026/12/19 03:15:51 Error getting frame, no camera\n"
      "2026/12/19 03:15:51 Panic: fault\n\nframe 1\nframe 2\n";
  // Not set, another file, and values that name nothing.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(otherStream), std::optional<std::string>(""),
        std::optional<std::string>("abc"), std::optional<std::string>("1:"), std::optional<std::string>(":2"),
        std::optional<std::string>(otherStream + ":9"), std::optional<std::string>("-1:-1")}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ConsoleFile console(dir);
    ScopedEnv env("JOURNAL_STREAM", value);
    EXPECT_FALSE(console.LogEachPriority(std::make_shared<MemLog>())->Journal());
    EXPECT_EQ(console.Text(), kPlain);
  }
}

TEST(JournalStream, CaptureKeepsEachLinesPriority) {
  ScopedLogCapture capture;
  Log("a");
  LogWarn("b");
  LogError("c");
  Logf("%s", "d");
  LogErrorf("%s %d", "e", 1);
  LogWarnln("f", 2);
  EXPECT_EQ(capture->LinesAt(LogPriority::Info), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(capture->LinesAt(LogPriority::Warning), (std::vector<std::string>{"b", "f 2"}));
  EXPECT_EQ(capture->LinesAt(LogPriority::Error), (std::vector<std::string>{"c", "e 1"}));
}

TEST(LastErrorSink, KeepsTheLastErrorsFirstLine) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 15, 51));
  ScopedLogCapture capture;
  auto last = std::make_shared<LastErrorSink>();
  GetLogger().AddSink(last);
  Log("Up frm, Ch: 1");
  EXPECT_EQ(last->Last().text, "");
  LogError("Error getting frame, Ch: 1");
  clock->Advance(std::chrono::seconds(5));
  LogWarn("Buf frm, Ch: 1");
  Log("Got frm");
  EXPECT_EQ(last->Last().text, "Error getting frame, Ch: 1") << "warnings and the rest leave it";
  EXPECT_EQ(last->Last().at, FromCivilUTC(2026, 12, 19, 3, 15, 51));
  LogErrorln("Panic: ", "boom", "\n\n", "frame 1");
  EXPECT_EQ(last->Last().text, "Panic:  boom ");
  LogError(std::string(600, 'x'));
  EXPECT_EQ(last->Last().text, std::string(512, 'x') + "...");
}

TEST(JournalStream, SplitPriorityPrefix) {
  struct Case {
    std::string line;
    LogPriority priority;
    std::string text;
  } cases[] = {
      {"<3>Error getting frame", LogPriority::Error, "Error getting frame"},
      {"<0>emergency", LogPriority::Error, "emergency"},
      {"<4>Offline", LogPriority::Warning, "Offline"},
      {"<5>notice", LogPriority::Info, "notice"},
      {"<6>Up frm\n", LogPriority::Info, "Up frm\n"},
      {"<7>", LogPriority::Info, ""},
      {"<8>not a priority", LogPriority::Info, "<8>not a priority"},
      {"<3 missing bracket", LogPriority::Info, "<3 missing bracket"},
      {"Error without prefix", LogPriority::Info, "Error without prefix"},
      {"<", LogPriority::Info, "<"},
      {"", LogPriority::Info, ""},
  };
  for (const auto& c : cases) {
    auto got = SplitPriorityPrefix(c.line);
    EXPECT_EQ(got.priority, c.priority) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
  }
}

}  // namespace
}  // namespace tutil
