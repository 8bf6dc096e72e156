#pragma once

namespace zsr {
// The runner's main routine: returns the process exit status.
int RunnerMain(int argc, char** argv);
}  // namespace zsr
