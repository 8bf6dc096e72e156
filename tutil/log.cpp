#include "tutil/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fmt/format.h>

#include "tutil/clock.hpp"
#include "tutil/crash_path.hpp"
#include "tutil/files.hpp"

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

void Logger::Output(std::string_view line) {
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
    Time now = Now();
    time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
    struct tm tmv {};
    if (prefix == LogPrefix::UTCDateTime) gmtime_r(&secs, &tmv);
    else localtime_r(&secs, &tmv);
    text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                       tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  }
  text.append(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // The lock is held while writing so that lines of different threads never interleave (on the
  // crash path, unless the faulting frame holds it: then the line may interleave with its own).
  std::unique_lock lk(mu_, std::defer_lock);
  (void)LockUnlessCrashing(lk);
  for (auto& s : sinks_) s->Write(text);
}

Logger& GetLogger() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

void FdSink::Write(std::string_view bytes) { (void)WriteAll(fd_, bytes, "log"); }

void CaptureSink::Write(std::string_view bytes) {
  std::string s(bytes);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(s));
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

bool CaptureSink::Contains(std::string_view fragment) const { return Count(fragment) > 0; }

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
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CaptureSink>()) {
  saved_ = GetLogger().Sinks();
  GetLogger().SetSinks({sink_});
  GetLogger().SetPrefix(LogPrefix::None);
}

ScopedLogCapture::~ScopedLogCapture() { GetLogger().SetSinks(saved_); }

}  // namespace tutil
