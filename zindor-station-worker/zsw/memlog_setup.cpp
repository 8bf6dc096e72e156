#include "zsw/memlog_setup.hpp"

#include <unistd.h>

#include <memory>

#include "tutil/circbuf.hpp"
#include "tutil/log.hpp"

namespace zsw {

namespace {
std::shared_ptr<tutil::LastErrorSink>& lastError() {
  static auto* sink = new std::shared_ptr<tutil::LastErrorSink>(std::make_shared<tutil::LastErrorSink>());
  return *sink;
}
}  // namespace

std::function<std::string()> SetupWorkerLogging(bool toStdout) {
  auto& logger = tutil::GetLogger();
  logger.SetPrefix(tutil::LogPrefix::None);
  auto memLog = std::make_shared<tutil::MemLog>(10240);
  logger.SetSinks({std::make_shared<tutil::FdSink>(toStdout ? STDOUT_FILENO : STDERR_FILENO), memLog, lastError()});
  return [memLog] { return memLog->String(); };
}

tutil::LastErrorSink::Entry LastLoggedError() { return lastError()->Last(); }

}  // namespace zsw
