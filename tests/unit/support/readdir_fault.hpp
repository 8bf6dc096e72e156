// A directory that fails while being read (EIO of a failing SD card), for the lifetime of the
// guard: tutil::ReadDirNames of exactly that path fails after its first name.
#pragma once

#include <string>

#include "tutil/files.hpp"

namespace testsupport {

class ScopedReadDirFault {
 public:
  ScopedReadDirFault(const std::string& dir, int err) { tutil::SetReadDirFaultForTest(dir, err); }
  ~ScopedReadDirFault() { tutil::SetReadDirFaultForTest("", 0); }
  ScopedReadDirFault(const ScopedReadDirFault&) = delete;
  ScopedReadDirFault& operator=(const ScopedReadDirFault&) = delete;
};

}  // namespace testsupport
