// The running application: its delegate, the state other components ask about (hidden, active),
// its main loop (`run`, which serves `RunLoop::main()`) and its normal end (`terminate`).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// Posted by the shared application, with itself as the object, on the default notification centre
// when it stops being the active application and just before it becomes active again.
inline constexpr char kApplicationDidResignActiveNotification[] =
    "NSApplicationDidResignActiveNotification";
inline constexpr char kApplicationWillBecomeActiveNotification[] =
    "NSApplicationWillBecomeActiveNotification";

// Callbacks of the application's life. Every one runs on the main thread; each does nothing
// unless overridden.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationWillFinishLaunching() {}
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
  virtual bool applicationSupportsSecureRestorableState() { return false; }
};

class Application {
 public:
  static std::shared_ptr<Application> shared();
  static void resetShared();

  std::shared_ptr<ApplicationDelegate> delegate() const;
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

  bool isHidden() const { return hidden_.load(); }
  void setHidden(bool hidden) { hidden_.store(hidden); }
  bool isActive() const { return active_.load(); }
  // A change posts the will-become-active notification before it takes effect, or the
  // did-resign-active notification after; setting the same value posts nothing.
  void setActive(bool active);

  // The application's main loop, on the main thread: the delegate's will- and did-finish-
  // launching callbacks, then the main run loop until `terminate`. SIGINT and SIGTERM end it
  // through `terminate`. Returns the exit status.
  int run();
  // Runs `handler` once launching has finished (after applicationDidFinishLaunching), before the
  // main run loop starts; not when the application ended while launching. Work that must not
  // start while a launch-time question is up (a modal alert serves the main queue while it
  // waits) goes here rather than to the main queue. Main thread, before `run`.
  void addLaunchCompletionHandler(std::function<void()> handler);
  // Ends the application the normal way: the delegate's applicationWillTerminate, then the main
  // run loop stops. Only the first call has an effect. Main thread.
  void terminate();
  bool isTerminated() const { return terminated_.load(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::vector<std::function<void()>> launchCompletionHandlers_;
  std::atomic<bool> hidden_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> terminated_{false};
};

}  // namespace platform
