// The worker's part of --status: the station's state collected from the driver, and the task that
// keeps the snapshot current (tutil/status: files and format). The snapshot is written at start,
// then only when it changed and at most every 15 s, and once more when the worker stops.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "tutil/clock.hpp"
#include "tutil/status/station_status.hpp"
#include "tutil/status/status_files.hpp"
#include "zddriver/device_lifetime_state.hpp"

namespace zsw {

// What the station's frame buffer holds: frames and bytes in every channel's buffer folder.
struct BufferUsage {
  int64_t frames = 0;
  int64_t bytes = 0;
};
BufferUsage MeasureBuffer(zddriver::DeviceLifetimeState& driver);

// The state now; the buffer figures and the worker's phase are the caller's.
tutil::StationStatus CollectStationStatus(zddriver::DeviceLifetimeState& driver);

class StatusReporter {
 public:
  enum class Phase { Starting, Running, Stopping, Stopped };

  explicit StatusReporter(zddriver::DeviceLifetimeState& driver) : driver_(driver) {}
  ~StatusReporter();
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // Takes the data folder's status lock, writes the first snapshot and starts the task (a worker
  // that cannot take the lock logs why and keeps no state).
  void Start();
  void SetPhase(Phase p) { phase_.store(p); }
  // Ends the task and writes the last snapshot with the exit status.
  void Finish(int exitCode);
  // One turn of the task: collects the state and writes it when it changed. True when written.
  bool Turn();

 private:
  std::string Snapshot(tutil::StationStatus& s);

  zddriver::DeviceLifetimeState& driver_;
  tutil::StatusWriter writer_;
  bool open_ = false;
  std::atomic<Phase> phase_{Phase::Starting};
  std::string lastWritten_;      // the last snapshot written, without its time
  std::string lastUpdateVersion_;  // the version of the update under way, kept for "installed"
  BufferUsage buffer_;
  int turnsSinceBufferMeasured_ = 0;
  tutil::StopSignalPtr stop_ = tutil::NewStopSignal();
  std::thread task_;
};

}  // namespace zsw
