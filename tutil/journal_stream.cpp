#include "tutil/journal_stream.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace tutil {

std::string PriorityPrefix(LogPriority p) { return "<" + std::to_string(static_cast<int>(p)) + ">"; }

namespace {

std::optional<uint64_t> ParseNumber(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  std::string_view v(env);
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  auto dev = ParseNumber(v.substr(0, colon));
  auto ino = ParseNumber(v.substr(colon + 1));
  if (!dev || !ino) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == *dev && static_cast<uint64_t>(st.st_ino) == *ino;
}

std::optional<std::string> JournalStreamValue(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(st.st_ino));
}

PrefixedLine SplitPriorityPrefix(std::string_view line) {
  if (line.size() < 3 || line[0] != '<' || line[2] != '>' || line[1] < '0' || line[1] > '7') return {LogPriority::Info, line};
  const int n = line[1] - '0';
  const LogPriority p = n <= 3 ? LogPriority::Error : n == 4 ? LogPriority::Warning : LogPriority::Info;
  return {p, line.substr(3)};
}

}  // namespace tutil
