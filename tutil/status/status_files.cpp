#include "tutil/status/status_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tutil/files.hpp"
#include "tutil/format.hpp"
#include "tutil/syserr.hpp"

namespace tutil {

namespace {

constexpr const char* kRunFolder = "/run/zindorstation";

// FNV-1a, 64 bits: a stable name for a path, the same in every build of both programs.
std::string PathHash(const std::string& path) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string FileIn(const std::string& folder, const std::string& key, const char* ext) {
  return JoinPath(folder, "status-" + PathHash(key) + ext);
}

bool Writable(const std::string& folder) { return IsDirectory(folder) && ::access(folder.c_str(), W_OK | X_OK) == 0; }

// The whole file, for an open file description lock.
struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

std::string StatusDataDirKey(const std::string& dataDir) {
  char real[PATH_MAX];
  if (::realpath(dataDir.c_str(), real) != nullptr) return real;
  if (!dataDir.empty() && dataDir[0] == '/') return CleanPath(dataDir);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(dataDir);
  return CleanPath(std::string(cwd) + "/" + dataDir);
}

std::vector<std::string> StatusFolderCandidates(const std::string& dataDirKey) {
  std::vector<std::string> out;
  if (const char* rd = std::getenv("RUNTIME_DIRECTORY"); rd != nullptr && *rd != '\0') {
    std::string first(rd);
    first = first.substr(0, first.find(':'));  // systemd lists one folder per RuntimeDirectory= entry
    if (!first.empty()) out.push_back(first);
  }
  out.push_back(kRunFolder);
  out.push_back(dataDirKey);
  return out;
}

std::string StatusSnapshotPath(const std::string& folder, const std::string& dataDirKey) {
  return FileIn(folder, dataDirKey, ".json");
}

std::string StatusLockPath(const std::string& folder, const std::string& dataDirKey) {
  return FileIn(folder, dataDirKey, ".lock");
}

StatusWriter::~StatusWriter() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

Status StatusWriter::Open(const std::string& dataDir) {
  const std::string key = StatusDataDirKey(dataDir);
  std::string tried;
  for (const std::string& folder : StatusFolderCandidates(key)) {
    if (!Writable(folder)) continue;
    const std::string lock = StatusLockPath(folder, key);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      tried = SysError("open", lock, errno).What();
      continue;
    }
    struct flock fl = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EAGAIN || err == EACCES) return Fail(Sprintf("another worker runs on %s (%s is locked)", key, lock));
      tried = SysError("lock", lock, err).What();
      continue;
    }
    lockFd_ = fd;
    snapshot_ = StatusSnapshotPath(folder, key);
    return {};
  }
  return Fail("no folder for the status files of " + key + (tried.empty() ? "" : ": " + tried));
}

Status StatusWriter::Write(const std::string& text) {
  if (snapshot_.empty()) return Fail("status files not open");
  const std::string tmp = snapshot_.substr(0, snapshot_.size() - 5) + ".tmp";  // not ".json"
  // Owner and group only, like the log: the last error line is a log line.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  Status st = WriteAll(fd, text, tmp);
  ::close(fd);
  if (!st) return st;
  if (::rename(tmp.c_str(), snapshot_.c_str()) != 0) return Fail(SysError("rename", tmp, errno));
  return {};
}

FoundStatus FindStatus(const std::string& dataDir) {
  const std::string key = StatusDataDirKey(dataDir);
  FoundStatus stale;
  for (const std::string& folder : StatusFolderCandidates(key)) {
    const std::string lock = StatusLockPath(folder, key);
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock fl = WholeFile(F_WRLCK);
    const bool running = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    std::optional<std::string> snapshot;
    std::string readError;
    const std::string path = StatusSnapshotPath(folder, key);
    if (auto text = ReadFile(path)) snapshot = *text;
    else if (FileExists(path)) readError = text.error().What();
    if (running) return {true, snapshot, folder, readError};
    if (snapshot && !stale.snapshot) stale = {false, snapshot, folder, ""};
  }
  return stale;
}

}  // namespace tutil
