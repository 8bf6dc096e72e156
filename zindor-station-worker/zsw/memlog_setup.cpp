#include "zsw/memlog_setup.hpp"

#include <unistd.h>

#include <memory>

#include "tutil/log.hpp"
#include "zsw/globals.hpp"

namespace zsw {

void SetupWorkerLogging(bool toStdout) {
  auto& logger = tutil::GetLogger();
  logger.SetPrefix(tutil::LogPrefix::None);
  logger.SetSinks({std::make_shared<tutil::FdSink>(toStdout ? STDOUT_FILENO : STDERR_FILENO)});
}

}  // namespace zsw
