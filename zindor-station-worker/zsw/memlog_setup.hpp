// The worker's logging: every line without a prefix to standard error (standard output on
// "hikvision") and into the memory log that the driver reports to the service; the last error line
// is kept for the station's state.
#pragma once

#include <functional>
#include <string>

#include "tutil/log.hpp"

namespace zsw {

// Gives the memory log's text.
std::function<std::string()> SetupWorkerLogging(bool toStdout);

// The last line logged as an error since SetupWorkerLogging (empty text: none).
tutil::LastErrorSink::Entry LastLoggedError();

}  // namespace zsw
