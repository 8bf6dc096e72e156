// Routing of the interrupt and termination signals to a handler on a thread of its own.
#pragma once

#include <functional>
#include <string>

namespace zsr {

// Subscribes to SIGINT and SIGTERM and starts a thread that, for each signal, logs
// "Got <name> signal: <text> " and calls handler. A signal that arrives while the handler runs
// is dropped. Returns at once.
void AttachSignals(const std::string& name, std::function<void()> handler);

}  // namespace zsr
