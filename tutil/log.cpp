#include "tutil/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <fmt/format.h>

#include "tutil/clock.hpp"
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

void Logger::Output(std::string_view line) {
  std::string text;
  LogPrefix prefix;
  std::vector<LogSinkPtr> sinks;
  {
    std::lock_guard lk(mu_);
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
  text.append(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // The lock is held while writing so that lines of different threads never interleave.
  std::lock_guard lk(mu_);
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
