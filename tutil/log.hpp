// The process-wide logger. Each log line is one write to each target (console, memory log,
// file). Lines are formatted printf-style (Logf) or print-line style (Logln: operands separated by
// single blanks); a line break is added when missing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tutil/format.hpp"

namespace tutil {

// A log target: receives each complete line (with its line break) in one call.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view bytes) = 0;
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
  void Output(std::string_view line);

 private:
  mutable std::timed_mutex mu_;
  std::vector<LogSinkPtr> sinks_;
  LogPrefix prefix_ = LogPrefix::LocalDateTime;
};

// The process logger; until a program sets it up it writes to standard error with the local
// date and time before each line.
Logger& GetLogger();

// Writes to a file descriptor (standard error or standard output); the descriptor is not owned.
class FdSink final : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Keeps every line in memory; for tests that assert on log lines.
class CaptureSink final : public LogSink {
 public:
  void Write(std::string_view bytes) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  bool Contains(std::string_view fragment) const;
  int Count(std::string_view fragment) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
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

// The format is checked against the operands at compile time (see tutil/format.hpp).
template <typename... Args>
void Logf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  GetLogger().Output(Sprintf<Args...>(format, args...));
}

template <typename... Args>
void Logln(const Args&... args) {
  GetLogger().Output(Sprintln(args...));
}

}  // namespace tutil
