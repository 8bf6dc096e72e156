// Files and slash-separated paths: cleaning and joining, whole-file reads, atomic replacement,
// directory trees, free space and plain copies. Errors read like "open /data/zs.config: no such
// file or directory".
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tutil/error.hpp"
#include "tutil/time.hpp"

namespace tutil {

// Shortest equivalent path by purely lexical processing: repeated "/" collapse, "." elements go,
// "x/.." pairs go, ".." at the root of an absolute path goes, the trailing "/" goes.
// "" gives ".", "a/../b" gives "b", "/../x" gives "/x", "../a/.." gives "..".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all elements empty gives "".
std::string JoinPathList(std::initializer_list<std::string_view> elems);
template <typename... Parts>
std::string JoinPath(const Parts&... parts) {
  return JoinPathList({std::string_view(parts)...});
}

// Whether a name from outside may serve as one path element: not empty, not starting with "."
// (".", "..", hidden names such as ".quarantine", which this program's own folders use), and
// without "/", "\\" or NUL.
bool IsSafePathComponent(std::string_view name);

// All but the last element, cleaned ("a/b/c.jpg" -> "a/b", "c.jpg" -> ".", "/c" -> "/").
std::string DirName(std::string_view path);
// The last element ("a/b/c.jpg" -> "c.jpg", "a/b/" -> "b", "" -> ".", "/" -> "/").
std::string BaseName(std::string_view path);
// The suffix of the last element from its last "." ("c.jpg" -> ".jpg", "c" -> "").
std::string Extension(std::string_view path);

// Writes all of bytes to fd, retrying short writes and EINTR; name goes into the error text.
Status WriteAll(int fd, std::string_view bytes, const std::string& name);

// Creates the directory and any missing parents (mode before the process mask), each new folder's
// parent flushed before the next level is made. An existing directory is fine; an existing
// non-directory fails.
Status MkdirAll(const std::string& path, mode_t mode = 0777);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// Plain write (create or truncate) with the given mode before the process mask.
Status WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Replaces the file so that readers see either the old or the new content, never a part: writes
// a temporary file in the same folder (its name never ends in ".jpg"), flushes it to stable
// storage, renames it over path and flushes the folder. The file gets mode (minus the process
// mask) whether it existed before or not. On failure the temporary file is removed and the old
// file, if any, is untouched; a full disk reports "no space left on device" in the error.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644);
// Whether name is a temporary that WriteFileAtomic makes for the file named target
// (".<target>.XXXXXX.tmp"); with exact false, for any file whose name starts with target.
bool IsWriteTemporaryOf(std::string_view name, std::string_view target, bool exact = true);
// Removes the temporaries that writes killed half-way left in dir (not below it) for each of the
// named files, when last modified before `before` (an unset time takes all), so that a write in
// progress is left alone. Each removal is logged ("Del tmp file, Size: N, path"). The bytes removed.
int64_t RemoveStaleWriteTemporaries(const std::string& dir, const std::vector<std::string>& names, Time before);
// Removes the temporary at path as RemoveStaleWriteTemporaries does (regular files only, modified
// before `before`). The bytes removed.
int64_t RemoveStaleWriteTemporary(const std::string& path, Time before);

// Flushes a folder's entry list to disk (after a rename or new files in it). A file system that
// cannot flush a folder is not an error.
Status FsyncDir(const std::string& dir);

// Removes a file or an empty directory.
Status RemoveFile(const std::string& path);
// Removes path and everything below it; a missing path is not an error.
Status RemoveAll(const std::string& path);

// Bytes available to an unprivileged user on the file system that holds path.
Result<uint64_t> FreeDiskBytes(const std::string& path);

// Copies the bytes of source into destination (created with mode 0666 before the process mask, or
// truncated), flushes the destination to stable storage, closes it and flushes its folder. Returns
// the first of: the open errors, a copy error, the flush error, the destination's close error,
// the folder's flush error.
Status CopyFileContents(const std::string& source, const std::string& destination);

// The names in a directory, without "." and "..", in the order the file system gives them. A
// failing read of the directory ("read <dir>: input/output error") is an error like a failing
// open ("open <dir>: ..."), never the end of the directory: a partial list is not returned.
// openFailed, when given, tells the two apart.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool* openFailed = nullptr);

// How ReadDirNames reads the entries of a directory it opened: readdir(3), unless a DirReaderScope
// is alive. A directory that fails while it is read (EIO of a failing card) cannot be produced on
// demand; tests install a reader that fails.
class DirReader {
 public:
  virtual ~DirReader() = default;
  // The next entry of d, opened from path dir; nullptr with errno 0 at the end, nullptr with
  // errno set on failure. After a nullptr the caller closes d.
  virtual dirent* Next(DIR* d, const std::string& dir) = 0;
};
// ReadDirNames reads through reader for the lifetime of the scope; the reader before is restored
// on destruction (scopes nest). The programs never install one.
class DirReaderScope {
 public:
  explicit DirReaderScope(DirReader& reader);
  ~DirReaderScope();
  DirReaderScope(const DirReaderScope&) = delete;
  DirReaderScope& operator=(const DirReaderScope&) = delete;

 private:
  DirReader* previous_;
};

// True when the entry (any kind: file, directory, device, ...) can be queried; false on any
// failure, whatever its cause.
bool FileExists(const std::string& path);
// True when path is a directory.
bool IsDirectory(const std::string& path);

}  // namespace tutil
