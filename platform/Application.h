// The running application: its delegate and the state other components ask about (hidden,
// active). The main loop itself is `RunLoop::main()`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace platform {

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
  void setActive(bool active) { active_.store(active); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::atomic<bool> hidden_{false};
  std::atomic<bool> active_{false};
};

}  // namespace platform
