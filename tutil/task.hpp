// Long-running tasks start through StartTask, which catches whatever escapes the task and hands
// it to the thread crash handler that the program installed (the worker logs it, tries a forced
// update and ends the process in order).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace tutil {

// Receives the task name and the text of the fault that escaped it.
using ThreadCrashHandler = std::function<void(const std::string& task, const std::string& fault)>;

void SetThreadCrashHandler(ThreadCrashHandler handler);

// Runs fn on a new thread under the crash handler. The thread is returned joinable.
std::thread StartTask(std::string name, std::function<void()> fn);

// Runs fn on the calling thread under the crash handler (for the main routine's own tasks).
void RunGuarded(const std::string& name, const std::function<void()>& fn);

}  // namespace tutil
