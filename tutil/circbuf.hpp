// A fixed-size circular byte buffer that keeps the last bytes written to it, and the memory log
// built on it: the recent lines of the process log, each stamped with the UTC time, which the
// device reports to the service.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tutil/error.hpp"
#include "tutil/log.hpp"

namespace tutil {

// Not synchronised: use it from one thread or under a lock (MemLog does).
class Buffer {
 public:
  // Always all of p; only the last Size() bytes are kept.
  int64_t Write(std::string_view p);
  int64_t Size() const { return size_; }
  // Bytes passed to Write since creation or the last Reset, overwritten ones included.
  int64_t TotalWritten() const { return written_; }
  // The valid content, oldest byte first. The view stays valid until the next Write or Reset.
  std::string_view Bytes() const;
  std::string String() const { return std::string(Bytes()); }
  // Counts as empty again; the storage is kept.
  void Reset();

 private:
  friend Result<Buffer> NewBuffer(int64_t size);
  explicit Buffer(int64_t size) : data_(static_cast<size_t>(size)), size_(size) {}

  std::vector<char> data_;
  int64_t size_ = 0;
  int64_t writeCursor_ = 0;
  int64_t written_ = 0;
  mutable std::vector<char> rotated_;  // oldest-first copy when the content wraps
};

// Fails with "Size must be positive" when size is 0 or less.
Result<Buffer> NewBuffer(int64_t size);

// A log target that keeps the last MaxSize bytes of the log, every write prefixed with the UTC
// date and time ("2026/12/19 03:15:51 "). Thread-safe.
class MemLog final : public LogSink {
 public:
  static constexpr int kDefaultMaxSize = 10240;

  explicit MemLog(int maxSize = kDefaultMaxSize) : MaxSize(maxSize) {}

  // Capacity in bytes; values below 1 mean 10240. Read when the first write creates the buffer.
  int MaxSize;

  // Stamps and stores one write (the logger writes each line with one call). On the crash path a
  // line is left out when the faulting frame holds the memory log's lock (it may be in the middle
  // of a write).
  void Write(std::string_view bytes) override;
  // The content, oldest byte first (may start in the middle of a line once it has wrapped);
  // empty before the first write.
  std::string String() const;
  // Takes and releases the lock; the content stays readable.
  void Close();

 private:
  mutable std::timed_mutex mu_;
  std::optional<Buffer> buffer_;
};

}  // namespace tutil
