// A log target that writes to "<dir>/zs.log" and rotates it when a write would make it larger
// than the size limit: the full file is renamed with its UTC rotation time inserted before the
// extension ("zs-2026-12-19T03-15-51.123.log"), and rotated files older than the retention are
// deleted. Time comes from the process clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "tutil/log.hpp"
#include "tutil/time.hpp"

namespace zsr {

// Rights of the runner's log folder and files: the owner writes, its group reads.
inline constexpr unsigned kLogDirMode = 0750;
inline constexpr unsigned kLogFileMode = 0640;

// Creates the logs folder (and missing parents) and gives it kLogDirMode, also when it existed.
void PrepareLogsDir(const std::string& dir);

// Opens a log file for appending (created when missing) with kLogFileMode, also when it existed;
// -1 with errno on failure.
int OpenLogFile(const std::string& path);

class RotatingFileSink final : public tutil::LogSink {
 public:
  RotatingFileSink(std::string dir, std::string name = "zs.log", int64_t maxBytes = 1048576,
                   tutil::Duration maxAge = std::chrono::hours(24 * 31));
  ~RotatingFileSink() override;
  void Write(std::string_view bytes) override;

  // The rotated file name for a rotation at time t ("zs-2026-12-19T03-15-51.123.log").
  std::string RotatedName(tutil::Time t) const;

 private:
  bool openLocked();
  void rotateLocked();
  void pruneLocked();

  std::mutex mu_;
  std::string dir_, base_, ext_, path_;
  int64_t max_;
  tutil::Duration maxAge_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace zsr
