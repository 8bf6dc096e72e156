#include "tutil/status/status_command.hpp"

#include <unistd.h>

#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/status/station_status.hpp"
#include "tutil/status/status_files.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {

std::string StatusCommandOutput(const std::string& dataDir, bool json, bool& running) {
  const FoundStatus found = FindStatus(dataDir);
  running = found.running;
  std::optional<StationStatus> s;
  if (found.snapshot) s = StatusFromJSON(*found.snapshot);
  if (!s) {
    s.emplace();
    s->dataDir = StatusDataDirKey(dataDir);
    if (running) s->state = found.readError.empty() ? "running (no state written yet)" : "running (" + found.readError + ")";
  }
  if (!json) return StatusText(*s, running, Now());
  nlohmann::json j = StatusToJSON(*s);
  j["running"] = running;
  j["checkedAt"] = FormatRFC3339Nano(Now());
  return j.dump() + "\n";
}

bool RunStatusCommand(const std::string& dataDir, bool json) {
  bool running = false;
  std::string out = StatusCommandOutput(dataDir, json, running);
  (void)WriteAll(STDOUT_FILENO, out, "stdout");
  return running;
}

}  // namespace tutil
