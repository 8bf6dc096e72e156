#pragma once

namespace zsw {
// The worker's main routine: returns the process exit status.
int WorkerMain(int argc, char** argv);
}  // namespace zsw
