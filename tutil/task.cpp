#include "tutil/task.hpp"

#include <exception>
#include <mutex>

#include "tutil/log.hpp"

namespace tutil {

namespace {
std::mutex gMu;
ThreadCrashHandler gHandler;
}  // namespace

void SetThreadCrashHandler(ThreadCrashHandler handler) {
  std::lock_guard lk(gMu);
  gHandler = std::move(handler);
}

void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  std::string fault;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  ThreadCrashHandler handler;
  {
    std::lock_guard lk(gMu);
    handler = gHandler;
  }
  if (handler) {
    handler(name, fault);
  } else {
    LogErrorf("Task %s crashed: %s", name, fault);
  }
}

std::thread StartTask(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] { RunGuarded(name, fn); });
}

}  // namespace tutil
