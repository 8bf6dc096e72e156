// Searches over a directory tree of frame files: the newest frame, the newest file of any kind,
// and a random frame. The tree is walked depth-first, the entries of each directory in byte
// order of their names; symbolic links are not followed into directories.
#pragma once

#include <optional>
#include <string>

#include "tutil/error.hpp"
#include "tutil/time.hpp"

namespace capture {

struct FoundFile {
  std::optional<std::string> path;  // absent when no file matched
  tutil::Time modTime{};            // zero when no file matched
};

// The most recently modified file whose extension, lower-cased, is ".jpg". Of files with equal
// times the first in walk order wins. Entries that cannot be read are passed over silently; a
// directory that fails while its names are read fails the search (its files are unknown).
tutil::Result<FoundFile> filePathFindMostRecent(const std::string& dir);

// As filePathFindMostRecent for files of any extension; entries that cannot be read are logged
// and passed over.
tutil::Result<FoundFile> filePathFindMostRecentAny(const std::string& dir);

// One ".jpg" file chosen uniformly at random (at most 10001 candidates are collected; see the
// implementation). Absent when there is none.
tutil::Result<std::optional<std::string>> filePathRandom(const std::string& dir);

// Extension of the last path element as filepath.Ext computes it: from the last "." of the
// element on, "" when it has none (".jpg" is the extension of a file named ".jpg").
std::string PathExt(const std::string& path);

// Modification time of a file (following symbolic links).
tutil::Result<tutil::Time> FileModTime(const std::string& path);

}  // namespace capture
