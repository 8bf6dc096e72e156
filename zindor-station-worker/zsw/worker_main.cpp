#include "zsw/worker_main.hpp"

#include <string>

#include "appidentity/appidentity.hpp"
#include "tutil/log.hpp"

namespace zsw {

int WorkerMain(int argc, char** argv) {
  if (!appidentity::InitializeAppIdentity()) return 1001;
  tutil::GetLogger().SetPrefix(tutil::LogPrefix::None);
  std::string args;
  for (int i = 1; i < argc; i++) {
    if (i > 1) args += " ";
    args += argv[i];
  }
  tutil::Logf("%s, %s, Started. '%s'", appidentity::AppProcessName(), appidentity::GetAppPackageName(), args);
  int exitCode = 0;
  tutil::Logf("%s, %s, Stopped. ExitCode: %d", appidentity::AppProcessName(), appidentity::GetAppPackageName(), exitCode);
  return exitCode;
}

}  // namespace zsw
