// --status of both programs: the state of the worker that runs on a data folder.
#pragma once

#include <string>

namespace tutil {

// Prints the state of the worker on dataDir to standard output: "Key: value" lines, or (json) one
// JSON object with "running" beside the snapshot's members. True when a worker runs there. Starts
// and creates nothing.
bool RunStatusCommand(const std::string& dataDir, bool json);

// What RunStatusCommand prints, at now.
std::string StatusCommandOutput(const std::string& dataDir, bool json, bool& running);

}  // namespace tutil
