// File-system helpers of the self-update code (over tutil/files): whole-file reads, atomic writes, directory
// creation and lexical path cleaning. Error texts follow the "op path: reason" form with the
// reason in lower case (for example "open x: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "tutil/error.hpp"

namespace zsw::updatefs {

// "op path: reason" for the current errno (or the given one).
tutil::Error ErrnoError(std::string_view op, std::string_view path, int err);
// Lower-cased strerror text ("no space left on device").
std::string ErrnoText(int err);

tutil::Result<std::string> ReadWholeFile(const std::string& path);
// Writes to a temporary name in the same folder, flushes it to disk and renames it into place.
tutil::Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode);
// Creates the directory and its parents (mode before the process mask); existing ones are fine.
tutil::Status MkdirAll(const std::string& path, unsigned mode);
// Removes a file or a whole tree; a missing path is not an error.
tutil::Status RemoveAll(const std::string& path);

// Lexical clean in the usual way: "a//b/./c/.." -> "a/b"; "" -> ".".
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);

// Flushes a directory entry list to disk (best effort).
void SyncDir(const std::string& dir);

}  // namespace zsw::updatefs
