// The worker's logging: every line without a prefix to standard error (standard output on
// "hikvision") and into the memory log that the driver reports to the service.
#pragma once

namespace zsw {

void SetupWorkerLogging(bool toStdout);

}  // namespace zsw
