/*
 * Keeps the process-wide application in one shared slot and guards its delegate with a mutex so
 * that any thread may read or replace it.
 */
#include "platform/Application.h"

#include "platform/Once.h"

namespace platform {
namespace {
SharedInstance<Application>& slot() {
  // A function-local static, created on first use, so every caller reaches the same slot.
  static SharedInstance<Application> s;
  return s;
}
}  // namespace

std::shared_ptr<Application> Application::shared() {
  return slot().get();
}

void Application::resetShared() {
  slot().reset();
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  std::lock_guard lock(mutex_);
  // The shared pointer is copied under the lock, so the caller keeps the delegate alive even if
  // setDelegate replaces it meanwhile.
  return delegate_;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

}  // namespace platform
