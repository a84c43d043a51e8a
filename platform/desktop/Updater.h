// Software updates: a controller created at launch whose updater then runs on its own schedule,
// and a check the user asks for, which reports its result itself.
#pragma once

#include <string>

namespace platform {

class UpdaterController {
 public:
  virtual ~UpdaterController() = default;

  // Starts the updater; scheduled checks follow the updater's own settings. Only the first call
  // has an effect.
  void startUpdater();
  bool isUpdaterStarted() const { return started_; }
  // A check the user asked for; its outcome is shown to the user by the controller.
  void checkForUpdates();

 protected:
  virtual void updaterDidStart() {}
  virtual void performUserInitiatedCheck() = 0;

 private:
  bool started_ = false;
};

}  // namespace platform
