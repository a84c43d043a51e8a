// Dispatch helpers: work for the main thread, and a synchronous call with a time limit.
#pragma once

#include <chrono>
#include <memory>

#include "platform/runtime/Dispatch.h"

namespace beacon {

class DispatcherUtil {
 public:
  // Runs the task on the main thread without waiting: at once when called there, otherwise on
  // the main queue.
  static void performBlockOnMainThread(platform::Task task);
  // Submits the task to the queue and waits until it has run or the timeout has passed; answers
  // whether it ran in time. After a timeout the task may still run later.
  static bool dispatchSyncWithTimeout(std::chrono::duration<double> timeout,
                                      const std::shared_ptr<platform::DispatchQueue>& queue,
                                      platform::Task task);
};

}  // namespace beacon
