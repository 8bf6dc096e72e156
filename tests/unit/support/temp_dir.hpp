// A fresh directory under the system's temporary folder, removed with everything in it at the
// end of the test.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory (parents are created) and returns its full path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Overwrites a file's bytes in place while keeping its inode, size and times, so that a cache
// keyed on them cannot tell; true when it worked.
bool SpoilFileKeepingItsTimes(const std::string& path);

// Sets the ZS_* endpoint variables to loopback addresses for the test's lifetime, so that no code
// under test can reach a host outside this machine.
class LoopbackEndpoints {
 public:
  LoopbackEndpoints();
  ~LoopbackEndpoints();
  LoopbackEndpoints(const LoopbackEndpoints&) = delete;
  LoopbackEndpoints& operator=(const LoopbackEndpoints&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
