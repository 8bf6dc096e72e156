// The runner's two-stage self-upgrade: stage 1 (old runner) starts the new version's runner with
// --upgradezsr; stage 2 (that new runner) puts itself in place of the installed runner program,
// keeping the previous one as the backup, and starts the runner again where the platform needs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tutil/error.hpp"

namespace zsr {

bool HandleUpgradeStage1();
void HandleUpgradeStage2();
void HandleUpgradeStage2SwapExec();
bool PlatformRequiresRespawn();

// File operations of the swap; a failure's text is what the swap logs ("link a b: <errno text>").
// Replaceable for tests.
struct SwapOps {
  std::function<tutil::Status(const std::string& from, const std::string& to)> rename;
  std::function<tutil::Status(const std::string& from, const std::string& to)> link;  // hard link, else copy
  std::function<tutil::Status(const std::string& path)> remove;
  std::function<bool(const std::string& path)> exists;
};
SwapOps RealSwapOps();

// The copy that stands in for a hard link where the file system has none: from's bytes and
// permission bits (minus the process mask) under the name to, which is replaced atomically
// (tutil::WriteFileAtomic: temporary file, flush, rename, folder flush).
tutil::Status CopyProgram(const std::string& from, const std::string& to);

// Puts newPath in place of installed, with the previous installed program kept as backup. The
// installed name names a complete program at every instant: the backup is made as a second link
// (or copy) of the installed program, then the new program is renamed over it in one step. When the
// installed program is missing (an earlier failed roll-back) the backup is the only copy of the
// previous program and is kept. Up to 10 attempts, 200 ms apart. True when the swap was made.
bool SwapRunnerProgram(const std::string& newPath, const std::string& installed, const std::string& backup,
                       const SwapOps& ops);

// The command line of the runner that stage 2 starts in the installation directory: stage 2's
// arguments without "--upgradezsr" and the data-directory arguments, then "--pd=" with the data
// directory as seen from the installation directory, then "--selfrespawn". cwd is stage 2's
// working directory (used only for data directories it cannot map back lexically).
std::vector<std::string> RespawnArgs(const std::vector<std::string>& args, const std::string& dataDir,
                                     const std::string& cwd);

}  // namespace zsr
