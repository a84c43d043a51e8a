/*
 * Holds the shared application's state and drives its life. `run` installs SIGINT and SIGTERM
 * handlers on the main run loop, calls the delegate's launching callbacks, then the launch
 * completion handlers, then runs the loop. `terminate` acts only once: it tells the delegate and
 * stops the loop. Each step of `run` after the first callback is skipped once the application is
 * terminated. The delegate is guarded by the mutex; the three state flags are atomics.
 */
#include "platform/desktop/Application.h"

#include <csignal>
#include <utility>

#include "platform/runtime/Dispatch.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Once.h"
#include "platform/runtime/Trace.h"

namespace platform {
namespace {
SharedInstance<Application>& applicationSlot() {
  static SharedInstance<Application> s;
  return s;
}
}  // namespace

std::shared_ptr<Application> Application::shared() {
  return applicationSlot().get();
}

void Application::resetShared() {
  applicationSlot().reset();
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void Application::setActive(bool active) {
  // Setting the current value posts nothing.
  if (active == active_.load()) return;
  auto center = NotificationCenter::defaultCenter();
  if (active) {
    // Posted before the store, so observers still read `isActive()` as false.
    center->post(kApplicationWillBecomeActiveNotification, this);
    active_.store(true);
  } else {
    // Stored first, so did-resign-active observers already read false.
    active_.store(false);
    center->post(kApplicationDidResignActiveNotification, this);
  }
}

int Application::run() {
  auto& loop = RunLoop::main();
  // The handlers reach whichever application is shared when the signal arrives.
  auto quit = [](int) { Application::shared()->terminate(); };
  loop.addSignalHandler(SIGINT, quit);
  loop.addSignalHandler(SIGTERM, quit);
  if (auto d = delegate()) d->applicationWillFinishLaunching();
  if (!isTerminated()) {
    if (auto d = delegate()) d->applicationDidFinishLaunching();
  }
  // Taking the list out leaves the member empty, so the same handlers never run twice.
  for (auto& handler : std::exchange(launchCompletionHandlers_, {})) {
    // Checked before each handler, so one that terminates skips the rest.
    if (!isTerminated()) handler();
  }
  // A launch callback may already have ended the application; the loop would not stop again.
  if (!isTerminated()) loop.run();
  return 0;
}

void Application::addLaunchCompletionHandler(std::function<void()> handler) {
  launchCompletionHandlers_.push_back(std::move(handler));
}

void Application::terminate() {
  // The exchange lets only the first caller through, even when a signal arrives during an earlier
  // call.
  if (terminated_.exchange(true)) return;
  if (Trace::isEnabled()) Trace::record(Trace::call("terminate"));
  if (auto d = delegate()) d->applicationWillTerminate();
  // The loop stops only after the delegate's callback has returned.
  RunLoop::main().stop();
}

}  // namespace platform
