/*
 * Forwards file and path work to tutil, turning plain mode numbers into mode_t on the way; only
 * SyncDir makes system calls itself.
 */
#include "zsw/update_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "tutil/files.hpp"
#include "tutil/syserr.hpp"

namespace zsw::updatefs {

// The tutil:: qualifier is required: without it the function would call itself without end.
std::string ErrnoText(int err) { return tutil::ErrnoText(err); }

// Uses only the number passed in and does not read errno, so callers must save errno before
// another call overwrites it.
tutil::Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return tutil::SysError(std::string(op), std::string(path), err);
}

tutil::Result<std::string> ReadWholeFile(const std::string& path) { return tutil::ReadFile(path); }

// Flushing a file does not cover its directory entry, so a create or rename needs this to survive
// a power loss. Failures are dropped, and callers cannot detect them.
void SyncDir(const std::string& dir) {
  // An empty name means the current directory, since open("") would fail; O_DIRECTORY rejects
  // anything that is not a directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

tutil::Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  return tutil::WriteFileAtomic(path, content, static_cast<mode_t>(mode));
}

tutil::Status MkdirAll(const std::string& path, unsigned mode) { return tutil::MkdirAll(path, static_cast<mode_t>(mode)); }

tutil::Status RemoveAll(const std::string& path) { return tutil::RemoveAll(path); }

std::string CleanPath(std::string_view path) { return tutil::CleanPath(path); }

std::string JoinPath(std::string_view a, std::string_view b) { return tutil::JoinPath(a, b); }

std::string DirName(std::string_view path) { return tutil::DirName(path); }

}  // namespace zsw::updatefs
