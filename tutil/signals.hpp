// Routes the interrupt and termination signals (SIGINT, SIGTERM) to a handler that runs on a
// dedicated thread, where it may log, take locks and stop the program in order.
#pragma once

#include <functional>
#include <string>

namespace tutil {

// Installs the routing and returns at once. For every signal received, in arrival order, the
// signal thread logs "Got <name> signal: <text> " (text "interrupt" or "terminated") and calls the
// handler. A signal that arrives while the handler is still running is dropped. A later call
// replaces name and handler.
//
// The process-level handler only writes the signal number into a pipe, so it may be installed at
// any point: threads started before or after it need no particular signal mask, and programs the
// process starts get the default dispositions back when they exec.
void AttachSignals(std::string name, std::function<void()> handler);

}  // namespace tutil
