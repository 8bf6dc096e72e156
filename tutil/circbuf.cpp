#include "tutil/circbuf.hpp"

#include <cstring>
#include <fmt/format.h>

#include "tutil/clock.hpp"
#include "tutil/crash_path.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {

Result<Buffer> NewBuffer(int64_t size) {
  if (size <= 0) return Fail("Size must be positive");
  return Buffer(size);
}

int64_t Buffer::Write(std::string_view p) {
  int64_t n = static_cast<int64_t>(p.size());
  written_ += n;
  if (n > size_) p = p.substr(static_cast<size_t>(n - size_));
  size_t len = p.size();
  size_t cursor = static_cast<size_t>(writeCursor_);
  // The copy splits at the end of the storage: with size 8, cursor 6 and 5 bytes, 2 go to the end,
  // 3 to the front, and the cursor becomes 3.
  size_t first = std::min(len, static_cast<size_t>(size_) - cursor);
  if (first > 0) std::memcpy(data_.data() + cursor, p.data(), first);
  if (len > first) std::memcpy(data_.data(), p.data() + first, len - first);
  writeCursor_ = static_cast<int64_t>((cursor + len) % static_cast<size_t>(size_));
  return n;
}

std::string_view Buffer::Bytes() const {
  // Full with the cursor at 0 means the storage is already oldest first, so no copy is needed.
  if (written_ >= size_ && writeCursor_ == 0) return std::string_view(data_.data(), data_.size());
  if (written_ > size_) {
    rotated_.resize(static_cast<size_t>(size_));
    size_t cursor = static_cast<size_t>(writeCursor_);
    std::memcpy(rotated_.data(), data_.data() + cursor, data_.size() - cursor);
    std::memcpy(rotated_.data() + (data_.size() - cursor), data_.data(), cursor);
    return std::string_view(rotated_.data(), rotated_.size());
  }
  return std::string_view(data_.data(), static_cast<size_t>(writeCursor_));
}

void Buffer::Reset() {
  writeCursor_ = 0;
  written_ = 0;
}

void MemLog::Write(std::string_view bytes) {
  std::unique_lock lk(mu_, std::defer_lock);
  if (!LockUnlessCrashing(lk)) return;
  if (!buffer_) buffer_ = *NewBuffer(MaxSize < 1 ? kDefaultMaxSize : MaxSize);
  CivilTime c = ToCivilUTC(Now());
  std::string prefix =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  buffer_->Write(prefix);
  buffer_->Write(bytes);
}

std::string MemLog::String() const {
  std::lock_guard lk(mu_);
  if (!buffer_) return "";
  return buffer_->String();
}

void MemLog::Close() { std::lock_guard lk(mu_); }

}  // namespace tutil
