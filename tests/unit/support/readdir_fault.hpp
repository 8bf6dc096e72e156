// A directory that fails while being read (EIO of a failing SD card), for the lifetime of the
// guard: tutil::ReadDirNames of exactly that path fails after its first name (at once when the
// directory holds no names); other paths are read as usual.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tutil/files.hpp"

namespace testsupport {

class ScopedReadDirFault : private tutil::DirReader {
 public:
  ScopedReadDirFault(std::string dir, int err) : dir_(std::move(dir)), err_(err), scope_(*this) {}
  ScopedReadDirFault(const ScopedReadDirFault&) = delete;
  ScopedReadDirFault& operator=(const ScopedReadDirFault&) = delete;

 private:
  dirent* Next(DIR* d, const std::string& dir) override {
    errno = 0;
    dirent* e = ::readdir(d);
    if (dir != dir_) return e;
    std::lock_guard lk(mu_);
    int& names = names_[d];  // names this listing has returned
    if (e == nullptr || names > 0) {
      names_.erase(d);  // the caller closes d: the listing ends here
      errno = err_;
      return nullptr;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names++;
    return e;
  }

  const std::string dir_;
  const int err_;
  std::mutex mu_;
  std::map<DIR*, int> names_;
  tutil::DirReaderScope scope_;  // last: installed once the members above are ready
};

}  // namespace testsupport
