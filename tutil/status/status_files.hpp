// Where the worker keeps its state for --status, and how --status tells whether a worker runs.
//
// The files live in a folder in RAM, so that an SD card does not pay for them: $RUNTIME_DIRECTORY
// (systemd's RuntimeDirectory=), else /run/zindorstation when it exists and is writable, else the
// data folder itself. Their names carry a hash of the data folder's canonical path, so that
// stations on other data folders never share them:
//   status-<hash>.json   the last snapshot, replaced as a whole (temporary name, then rename)
//   status-<hash>.lock   locked (an open file description lock) by the running worker for its whole
//                        life; the kernel drops the lock when the worker ends in any way, so a
//                        killed worker's snapshot never reads as running.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tutil/error.hpp"

namespace tutil {

// The data folder as the status files name it: its canonical path, or the absolute path when it
// does not exist.
std::string StatusDataDirKey(const std::string& dataDir);

// The folders --status looks in, in order (see above; the data folder last).
std::vector<std::string> StatusFolderCandidates(const std::string& dataDirKey);

// File names in a folder for a data folder key.
std::string StatusSnapshotPath(const std::string& folder, const std::string& dataDirKey);
std::string StatusLockPath(const std::string& folder, const std::string& dataDirKey);

// The worker's side: holds the lock while it lives and replaces the snapshot.
class StatusWriter {
 public:
  StatusWriter() = default;
  ~StatusWriter();
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  // Chooses the first usable folder and takes the lock. Fails when another process holds the
  // lock for this data folder (another worker runs on it) or when no folder can hold the files.
  Status Open(const std::string& dataDir);
  // Replaces the snapshot (no fsync: the files are run-time state, rewritten soon after a restart).
  Status Write(const std::string& text);
  const std::string& SnapshotPath() const { return snapshot_; }

 private:
  int lockFd_ = -1;
  std::string snapshot_;
};

// The reader's side (--status): whether a worker holds the lock of the data folder, and the last
// snapshot (of that worker, or of the last one when none runs). Reads only; creates nothing.
struct FoundStatus {
  bool running = false;
  std::optional<std::string> snapshot;  // the snapshot's text
  std::string folder;                   // where it was found (empty: nowhere)
  std::string readError;                // why a snapshot there could not be read (empty: it could, or none)
};
FoundStatus FindStatus(const std::string& dataDir);

}  // namespace tutil
