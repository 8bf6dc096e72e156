/*
 * Wraps POSIX file calls so that a failure comes back as a value carrying the operation, the path
 * and the errno text. Path helpers work purely on strings; CleanPath is the base that joining and
 * DirName build on. Durable writes share WriteAll for the bytes and FsyncDir for the folder entry,
 * in the order data, flush, close, rename, folder flush. Leftover temporaries are recognised by
 * the name pattern that WriteFileAtomic gives them, so the two must change together. Two pieces of
 * process-wide state exist: the cached process mask and the installed directory reader.
 */
#include "tutil/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tutil/log.hpp"
#include "tutil/syserr.hpp"

namespace tutil {

namespace {

// The process mask, read without changing it (umask() itself would race with other threads).
mode_t ProcessMask() {
  // Initialised once, on first use, and thread-safe as a function-local static; a later umask()
  // call is not noticed.
  static mode_t mask = [] {
    // Read as a whole, not through a stream: no program needs the iostreams (and the locales
    // they bring into a program linked with the static libstdc++) for this.
    auto status = ReadFile("/proc/self/status");
    // The leading newline ties the match to the start of a line. It and "Umask:" make up the 7
    // characters skipped below, after which strtoul passes over the blank and reads octal digits.
    const size_t at = status ? status->find("\nUmask:") : std::string::npos;
    if (at == std::string::npos) return static_cast<mode_t>(022);
    char* end = nullptr;
    const unsigned long mask = std::strtoul(status->c_str() + at + 7, &end, 8);
    // If strtoul consumed nothing, end still points at its start, and the common mask 022 is used
    // instead of 0, which would leave new files writable by everyone.
    return end != status->c_str() + at + 7 ? static_cast<mode_t>(mask) : static_cast<mode_t>(022);
  }();
  return mask;
}

// The installed reader; null reads with readdir(3).
std::atomic<DirReader*> gDirReader{nullptr};

dirent* NextEntry(DIR* d, const std::string& dir) {
  DirReader* reader = gDirReader.load();
  if (reader != nullptr) return reader->Next(d, dir);
  // readdir leaves errno alone at the end of the directory, so an old value would look like a read
  // failure. An installed reader has to set errno itself.
  errno = 0;
  return ::readdir(d);
}

}  // namespace

Status FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a directory; the rename itself has happened.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(SysError("sync", dir, err));
  return {};
}

// Collects names until the reader returns null, then decides by errno whether the list is
// complete. Both ways out of the loop close the directory first.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool* openFailed) {
  if (openFailed != nullptr) *openFailed = false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (openFailed != nullptr) *openFailed = true;
    return Fail(SysError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir tells the end of the directory from a failure only through errno.
    dirent* e = NextEntry(d, dir);
    // Taken at once, because closedir may change errno before it is examined.
    int err = errno;
    if (e == nullptr) {
      ::closedir(d);
      if (err != 0) return Fail(SysError("read", dir, err));
      return names;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
}

// The exchange installs the reader and remembers the one before in a single atomic step. The
// pointer is global, so directory reads on other threads go through this reader too, and it must
// outlive the scope.
DirReaderScope::DirReaderScope(DirReader& reader) : previous_(gDirReader.exchange(&reader)) {}

// Puts back the remembered pointer without checking what is installed now, so nested scopes must
// end in the reverse order of their creation.
DirReaderScope::~DirReaderScope() { gDirReader.store(previous_); }

Status WriteAll(int fd, std::string_view bytes, const std::string& name) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", name, errno));
    }
    // A write may take fewer bytes than offered; the next round continues behind those already
    // written.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}


// Keeps a stack of elements: a name is pushed and ".." pops the name before it. For "a/../../b",
// "a" is pushed and popped, the second ".." finds nothing to pop and stays, and the result is
// "../b". Symbolic links are not consulted, so the result can name another place than the kernel
// would reach if an element before ".." is a link.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A kept ".." must not be popped by the next one, or "../.." would shrink to "." instead of
      // staying two levels up.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPathList(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Without this, CleanPath would turn the empty string into ".", and callers could not tell
  // "nothing given" from the current folder.
  if (!any) return "";
  return CleanPath(joined);
}

bool IsSafePathComponent(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  // The explicit length 3 is needed to search for NUL as well; built from the plain literal, the
  // view would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the piece handed to CleanPath, so "/c" yields "/" and not ".". A path
  // ending in a slash loses only that slash: "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::string Extension(std::string_view path) {
  // Scans backwards and stops at the first slash, so a dot in a folder name does not count:
  // "a.b/c" gives "". A hidden name such as ".profile" is returned whole.
  for (size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// Works from the deepest folder upwards by recursion until it meets an existing parent, then
// creates the levels on the way back.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  // Cleaned first because DirName("a/b/") is "a/b", the same folder again, and not its parent.
  std::string clean = CleanPath(path);
  std::string parent = DirName(clean);
  if (parent != clean && parent != "." && parent != "/") {
    auto st2 = MkdirAll(parent, mode);
    if (!st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another thread or process may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, err));
  }
  // The new folder's entry is on disk before anything goes into it: a power cut must not keep
  // a file whose folder it loses.
  (void)FsyncDir(parent);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint to avoid regrowth. Files under /proc report 0, so the loop below reads
  // until read returns 0 and never relies on the size.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Fail(SysError("read", path, err));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto st = WriteAll(fd, bytes, path);
  // close runs whether or not the write succeeded, so the descriptor is released either way; its
  // error is reported only when there is no earlier write error.
  if (::close(fd) != 0 && st) return Fail(SysError("close", path, errno));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string dir = DirName(path);
  // ".<name>.XXXXXX.tmp": hidden, same folder (so the rename stays on one file system), and never
  // taken for a finished frame file.
  std::string tmpl = JoinPath(dir, "." + BaseName(path) + ".XXXXXX.tmp");
  // The 4 is the length of ".tmp", which stays in place while the X characters before it are
  // replaced. The call changes tmpl itself, so from here it holds the real file name.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return Fail(SysError("create temporary file in", dir, errno));
  const std::string& tmp = tmpl;
  // Callers build the Error, and so read errno, before this runs; close and unlink can then no
  // longer disturb it.
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // mkostemps creates the file with mode 0600. fchmod ignores the process mask, so it is applied
  // by hand: 0666 with mask 022 becomes 0644.
  if (::fchmod(fd, mode & ~ProcessMask()) != 0) return fail(SysError("chmod", tmp, errno));
  if (auto st = WriteAll(fd, bytes, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(SysError("sync", tmp, errno));
  int rc = ::close(fd);
  // Marks the descriptor as gone so that fail does not close it again; another thread may already
  // have been given the same number.
  fd = -1;
  if (rc != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename " + tmp, path, errno));
  // The rename has happened by now, so an error from here means the new content is in place but
  // may not survive a power cut.
  return FsyncDir(dir);
}

bool IsWriteTemporaryOf(std::string_view name, std::string_view target, bool exact) {
  constexpr std::string_view kTail = ".tmp";
  constexpr size_t kUnique = 7;  // "." and the six characters of mkostemps
  if (name.size() < 1 + target.size() + kUnique + kTail.size()) return false;
  if (name[0] != '.' || name.substr(1, target.size()) != target || !name.ends_with(kTail)) return false;
  // Position of the dot before the unique part, counted from the end. For ".a.jpg.Ab12Cd.tmp" it
  // is 17 - 4 - 7 = 6, which equals 1 + 5 for the target "a.jpg", an exact match. A larger
  // position means more text follows the target, accepted only when exact is false.
  const size_t dot = name.size() - kTail.size() - kUnique;
  if (name[dot] != '.') return false;
  return !exact || dot == 1 + target.size();
}

int64_t RemoveStaleWriteTemporary(const std::string& path, Time before) {
  struct stat sb {};
  // lstat does not follow links, so a symbolic link with a matching name is left alone even if it
  // points to a regular file.
  if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return 0;
  const Time mtime(std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec));
  if (!IsZero(before) && mtime >= before) return 0;
  if (auto st = RemoveFile(path); !st) {
    LogErrorf("Error del tmp file, %s, Err: %s", path, st.error().What());
    return 0;
  }
  Logf("Del tmp file, Size: %d, %s", static_cast<int64_t>(sb.st_size), path);
  return static_cast<int64_t>(sb.st_size);
}

int64_t RemoveStaleWriteTemporaries(const std::string& dir, const std::vector<std::string>& names, Time before) {
  auto entries = ReadDirNames(dir);
  if (!entries) return 0;
  int64_t removed = 0;
  for (const std::string& entry : *entries) {
    for (const std::string& name : names) {
      if (IsWriteTemporaryOf(entry, name)) {
        removed += RemoveStaleWriteTemporary(JoinPath(dir, entry), before);
        // One match is enough; going on with a repeated name would try to remove the same file
        // twice.
        break;
      }
    }
  }
  return removed;
}

Status RemoveFile(const std::string& path) {
  if (::remove(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code form reports file system errors through ec instead of throwing.
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(SysError("remove", path, ec.value()));
  return {};
}

Result<uint64_t> FreeDiskBytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(SysError("statfs", path, errno));
  // Both factors are widened before multiplying, since a 32-bit product would overflow beyond 4
  // GB. f_frsize is the unit in which f_bavail counts.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

// Writes into the destination in place, so unlike with WriteFileAtomic a reader can see a partial
// file, and a failed copy leaves one behind.
Status CopyFileContents(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(SysError("open", source, errno));
  int out = ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(SysError("open", destination, err));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(in);
      ::close(out);
      return Fail(SysError("read", source, err));
    }
    if (n == 0) break;
    if (auto st = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), destination); !st) {
      ::close(in);
      ::close(out);
      return st;
    }
  }
  ::close(in);
  // Held back so that the destination is closed even after a failed flush, while the flush error
  // still takes precedence over the close error.
  std::optional<Error> syncErr;
  if (::fsync(out) != 0) syncErr = SysError("sync", destination, errno);
  int rc = ::close(out);
  int closeErr = errno;
  if (syncErr) return Fail(*syncErr);
  if (rc != 0) return Fail(SysError("close", destination, closeErr));
  return FsyncDir(DirName(destination));
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tutil
