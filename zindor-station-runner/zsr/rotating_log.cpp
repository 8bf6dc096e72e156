#include "zsr/rotating_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/timefmt.hpp"

namespace zsr {

void PrepareLogsDir(const std::string& dir) {
  // Missing parents as any folder of the data directory; the logs folder itself narrower (also
  // one that an older version created with wider rights).
  (void)tutil::MkdirAll(tutil::DirName(dir), 0777);
  ::mkdir(dir.c_str(), kLogDirMode);
  ::chmod(dir.c_str(), kLogDirMode);
}

int OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd >= 0) ::fchmod(fd, kLogFileMode);  // a file left with wider rights is narrowed
  return fd;
}

RotatingFileSink::RotatingFileSink(std::string dir, std::string name, int64_t maxBytes, tutil::Duration maxAge)
    : dir_(std::move(dir)), max_(maxBytes), maxAge_(maxAge) {
  size_t dot = name.rfind('.');
  base_ = dot == std::string::npos ? name : name.substr(0, dot);
  ext_ = dot == std::string::npos ? "" : name.substr(dot);
  path_ = tutil::JoinPath(dir_, name);
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileSink::RotatedName(tutil::Time t) const {
  tutil::CivilTime c = tutil::ToCivilUTC(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, static_cast<int>(c.nanos / 1000000));
  return base_ + "-" + buf + ext_;
}

bool RotatingFileSink::openLocked() {
  if (fd_ >= 0) return true;
  PrepareLogsDir(dir_);
  fd_ = OpenLogFile(path_);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  pruneLocked();
  return true;
}

void RotatingFileSink::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  tutil::Time t = tutil::Now();
  std::string target;
  // Never overwrite an earlier rotated file (two rotations within one millisecond).
  for (int i = 0; i < 1000; i++) {
    target = tutil::JoinPath(dir_, RotatedName(tutil::Add(t, std::chrono::milliseconds(i))));
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) break;
  }
  ::rename(path_.c_str(), target.c_str());
  size_ = 0;
  openLocked();
}

void RotatingFileSink::pruneLocked() {
  bool openFailed = false;
  auto names = tutil::ReadDirNames(dir_, &openFailed);
  if (!names) {
    // A folder that fails while being read is reported in the log itself (the logger cannot be
    // called from one of its targets), and nothing is deleted on a partial listing.
    if (!openFailed) {
      std::string line = "Error pruning logs, " + names.error().What() + "\n";
      if (tutil::WriteAll(fd_, line, path_)) size_ += static_cast<int64_t>(line.size());
    }
    return;
  }
  std::vector<std::string> old;
  tutil::Time now = tutil::Now();
  const std::string prefix = base_ + "-";
  for (const std::string& n : *names) {
    if (n.size() != prefix.size() + 23 + ext_.size() || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - ext_.size(), ext_.size(), ext_) != 0)
      continue;
    int Y, M, D, h, m, s, ms;
    std::string stamp = n.substr(prefix.size(), 23);
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &Y, &M, &D, &h, &m, &s, &ms) != 7) continue;
    tutil::Time t = tutil::FromCivilUTC(Y, M, D, h, m, s, static_cast<int64_t>(ms) * 1000000);
    if (tutil::Sub(now, t) > maxAge_) old.push_back(tutil::JoinPath(dir_, n));
  }
  for (const auto& p : old) ::unlink(p.c_str());
}

void RotatingFileSink::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (!openLocked()) return;
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_) {
    rotateLocked();
    if (fd_ < 0) return;
  }
  if (tutil::WriteAll(fd_, bytes, path_)) size_ += static_cast<int64_t>(bytes.size());
}

}  // namespace zsr
