// The process-wide logger. Each log line is one write to each target (console, memory log,
// file). Lines are formatted printf-style (Logf) or print-line style (Logln: operands separated by
// single blanks); a line break is added when missing. Each line has a priority, chosen where it is
// logged: Log/Logf/Logln are info, LogWarn*/LogError* warnings and errors. A console that is the
// journal's stream shows it as the line's prefix ("<3>"); every other target sees the same text
// whatever the priority.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tutil/format.hpp"
#include "tutil/journal_stream.hpp"
#include "tutil/time.hpp"

namespace tutil {

// One line as the logger hands it to each target: the whole text (the logger's time stamp when it
// adds one, the message, the line break) and where the message starts.
struct LogLine {
  LogPriority priority = LogPriority::Info;
  std::string_view text;
  size_t messageAt = 0;
  std::string_view Message() const { return text.substr(messageAt); }
};

// A log target: receives each complete line (with its line break) in one call.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view bytes) = 0;
  // The whole text to Write; a target that shows the priority or leaves out the stamp overrides it.
  virtual void WriteLine(const LogLine& line) { Write(line.text); }
};

using LogSinkPtr = std::shared_ptr<LogSink>;

// What the logger puts before each line: nothing, or the date and time to the second
// ("2026/12/19 03:15:51 ") in local time or in UTC.
enum class LogPrefix { None, LocalDateTime, UTCDateTime };

class Logger {
 public:
  Logger();
  void SetSinks(std::vector<LogSinkPtr> sinks);
  void AddSink(LogSinkPtr sink);
  std::vector<LogSinkPtr> Sinks() const;
  void SetPrefix(LogPrefix prefix);
  // Writes one line to every sink. On the crash path (tutil/crash_path.hpp) the line goes out even
  // when the faulting frame holds the logger's lock.
  void Output(std::string_view line) { Output(LogPriority::Info, line); }
  void Output(LogPriority priority, std::string_view line);

 private:
  mutable std::timed_mutex mu_;
  std::vector<LogSinkPtr> sinks_;
  LogPrefix prefix_ = LogPrefix::LocalDateTime;
};

// The process logger; until a program sets it up it writes to standard error with the local
// date and time before each line.
Logger& GetLogger();

// Writes to a file descriptor (standard error or standard output); the descriptor is not owned.
// When the descriptor is the journal's stream (IsJournalStream, decided when the sink is made)
// each line goes out as its priority prefix and the message, without the logger's time stamp.
class FdSink final : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd), journal_(IsJournalStream(fd)) {}
  void Write(std::string_view bytes) override;
  void WriteLine(const LogLine& line) override;
  bool Journal() const { return journal_; }

 private:
  int fd_;
  bool journal_;
};

// Keeps every line in memory; for tests that assert on log lines.
class CaptureSink final : public LogSink {
 public:
  void Write(std::string_view bytes) override;
  void WriteLine(const LogLine& line) override;
  std::vector<std::string> Lines() const;
  // The lines logged at that priority.
  std::vector<std::string> LinesAt(LogPriority p) const;
  std::string Text() const;
  bool Contains(std::string_view fragment) const;
  int Count(std::string_view fragment) const;
  void Clear();

 private:
  void add(std::string_view bytes, LogPriority p);

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<LogPriority> priorities_;
};

// Keeps the last line logged as an error (its first line, at most 512 bytes) and when it came, for
// the station's state.
class LastErrorSink final : public LogSink {
 public:
  struct Entry {
    Time at{};
    std::string text;  // empty: no error yet
  };
  void Write(std::string_view) override {}
  void WriteLine(const LogLine& line) override;
  Entry Last() const;

 private:
  mutable std::mutex mu_;
  Entry last_;
};

// Installs a CaptureSink as the only sink (no prefix) for its lifetime and restores the previous
// logger set-up afterwards. For tests.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::vector<LogSinkPtr> saved_;
};

inline void Log(std::string_view line) { GetLogger().Output(line); }
inline void Log(LogPriority priority, std::string_view line) { GetLogger().Output(priority, line); }
inline void LogWarn(std::string_view line) { GetLogger().Output(LogPriority::Warning, line); }
inline void LogError(std::string_view line) { GetLogger().Output(LogPriority::Error, line); }

// The format is checked against the operands at compile time (see tutil/format.hpp).
template <typename... Args>
void Logf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  GetLogger().Output(Sprintf<Args...>(format, args...));
}
template <typename... Args>
void LogWarnf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  GetLogger().Output(LogPriority::Warning, Sprintf<Args...>(format, args...));
}
template <typename... Args>
void LogErrorf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  GetLogger().Output(LogPriority::Error, Sprintf<Args...>(format, args...));
}

template <typename... Args>
void Logln(const Args&... args) {
  GetLogger().Output(Sprintln(args...));
}
template <typename... Args>
void LogWarnln(const Args&... args) {
  GetLogger().Output(LogPriority::Warning, Sprintln(args...));
}
template <typename... Args>
void LogErrorln(const Args&... args) {
  GetLogger().Output(LogPriority::Error, Sprintln(args...));
}

}  // namespace tutil
