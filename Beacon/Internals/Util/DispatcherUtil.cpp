/*
 * Moves work onto the main thread, or onto a dispatch queue with a bounded wait that uses a shared
 * flag and condition variable.
 */
#include "Beacon/Internals/Util/DispatcherUtil.h"

#include <condition_variable>
#include <mutex>

namespace beacon {

void DispatcherUtil::performBlockOnMainThread(platform::Task task) {
  if (!task) return;
  if (platform::RunLoop::main().isMainThread()) {
    task();
    return;
  }
  platform::DispatchQueue::main()->async(std::move(task));
}

bool DispatcherUtil::dispatchSyncWithTimeout(std::chrono::duration<double> timeout,
                                             const std::shared_ptr<platform::DispatchQueue>& queue,
                                             platform::Task task) {
  if (!queue || !task) return false;
  // When already on the queue the task runs inline, since waiting for the queue from inside it
  // could never succeed.
  if (queue->isCurrent()) {
    task();
    return true;
  }
  // Shared with the task, which may outlive this call after a timeout.
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto signal = std::make_shared<Signal>();
  queue->async([signal, task = std::move(task)] {
    task();
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->cv.notify_all();
  });
  std::unique_lock lock(signal->mutex);
  // The predicate covers a task that finished before the wait began, and spurious wakeups; false
  // means the timeout passed first.
  return signal->cv.wait_for(lock, timeout, [&] { return signal->done; });
}

}  // namespace beacon
