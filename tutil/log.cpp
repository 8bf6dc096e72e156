#include "tutil/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <fmt/format.h>

#include "tutil/clock.hpp"
#include "tutil/crash_path.hpp"
#include "tutil/files.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {

Logger::Logger() { sinks_.push_back(std::make_shared<FdSink>(STDERR_FILENO)); }

void Logger::SetSinks(std::vector<LogSinkPtr> sinks) {
  std::lock_guard lk(mu_);
  sinks_ = std::move(sinks);
}

void Logger::AddSink(LogSinkPtr sink) {
  std::lock_guard lk(mu_);
  sinks_.push_back(std::move(sink));
}

std::vector<LogSinkPtr> Logger::Sinks() const {
  std::lock_guard lk(mu_);
  return sinks_;
}

void Logger::SetPrefix(LogPrefix prefix) {
  std::lock_guard lk(mu_);
  prefix_ = prefix;
}

void Logger::Output(LogPriority priority, std::string_view line) {
  std::string text;
  LogPrefix prefix;
  {
    // On the crash path a lock the faulting frame holds is not waited for: the settings are read
    // as they are (they change only while the program sets itself up).
    std::unique_lock lk(mu_, std::defer_lock);
    (void)LockUnlessCrashing(lk);
    prefix = prefix_;
  }
  if (prefix != LogPrefix::None) {
    const Time now = Now();
    // Local time where the C library can give it (not past 2038 with a 32-bit time_t), else UTC.
    std::optional<LocalCivilTime> local;
    if (prefix == LogPrefix::LocalDateTime) local = ToCivilLocal(now);
    const CivilTime c = local ? local->civil : ToCivilUTC(now);
    text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  }
  const size_t messageAt = text.size();
  text.append(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  const LogLine out{priority, text, messageAt};
  // The lock is held while writing so that lines of different threads never interleave (on the
  // crash path, unless the faulting frame holds it: then the line may interleave with its own).
  std::unique_lock lk(mu_, std::defer_lock);
  (void)LockUnlessCrashing(lk);
  for (auto& s : sinks_) s->WriteLine(out);
}

Logger& GetLogger() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

// A failed write is dropped; logging it from here would re-enter Output while its lock is held.
void FdSink::Write(std::string_view bytes) { (void)WriteAll(fd_, bytes, "log"); }

void FdSink::WriteLine(const LogLine& line) {
  if (!journal_) {
    Write(line.text);
    return;
  }
  // The journal takes each line break as the end of an entry: every line of a message of several
  // lines (a stack trace, a program's output) carries the message's priority.
  const std::string prefix = PriorityPrefix(line.priority);
  std::string_view message = line.Message();
  std::string out;
  for (size_t start = 0; start < message.size();) {
    size_t end = message.find('\n', start);
    end = end == std::string_view::npos ? message.size() : end + 1;
    out += prefix;
    out.append(message.substr(start, end - start));
    start = end;
  }
  Write(out);
}

void CaptureSink::Write(std::string_view bytes) { add(bytes, LogPriority::Info); }

void CaptureSink::WriteLine(const LogLine& line) { add(line.text, line.priority); }

void CaptureSink::add(std::string_view bytes, LogPriority p) {
  std::string s(bytes);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(s));
  priorities_.push_back(p);
}

std::vector<std::string> CaptureSink::LinesAt(LogPriority p) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines_.size(); i++)
    if (priorities_[i] == p) out.push_back(lines_[i]);
  return out;
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string CaptureSink::Text() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (auto& l : lines_) out += l + "\n";
  return out;
}

// Takes no lock itself, because Count locks the same non-recursive mutex.
bool CaptureSink::Contains(std::string_view fragment) const { return Count(fragment) > 0; }

// Counts lines, not occurrences: a line holding the fragment twice adds one.
int CaptureSink::Count(std::string_view fragment) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& l : lines_)
    if (l.find(fragment) != std::string::npos) n++;
  return n;
}

void CaptureSink::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
  priorities_.clear();
}

void LastErrorSink::WriteLine(const LogLine& line) {
  if (line.priority != LogPriority::Error) return;
  std::string_view m = line.Message();
  m = m.substr(0, m.find('\n'));
  constexpr size_t kMax = 512;
  std::string text(m.substr(0, kMax));
  if (m.size() > kMax) text += "...";
  const Time at = Now();
  std::lock_guard lk(mu_);
  last_ = {at, std::move(text)};
}

LastErrorSink::Entry LastErrorSink::Last() const {
  std::lock_guard lk(mu_);
  return last_;
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CaptureSink>()) {
  // Must come before SetSinks, or the destructor would put back the capture sink.
  saved_ = GetLogger().Sinks();
  GetLogger().SetSinks({sink_});
  GetLogger().SetPrefix(LogPrefix::None);
}

ScopedLogCapture::~ScopedLogCapture() { GetLogger().SetSinks(saved_); }

}  // namespace tutil
