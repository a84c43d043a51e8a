// Software updates: a controller created at launch whose updater then runs on its own schedule,
// and a check the user asks for, which reports its result itself.
#pragma once

#include <iosfwd>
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

// Reports to a terminal. Updates come from an update feed; without one configured, a check can
// only report that.
class TerminalUpdaterController final : public UpdaterController {
 public:
  TerminalUpdaterController(std::ostream& out, std::string applicationName, std::string version);

 protected:
  void performUserInitiatedCheck() override;

 private:
  std::ostream& out_;
  std::string applicationName_;
  std::string version_;
};

// Counts the checks.
class SimulatedUpdaterController final : public UpdaterController {
 public:
  int userInitiatedChecks() const { return checks_; }

 protected:
  void performUserInitiatedCheck() override { ++checks_; }

 private:
  int checks_ = 0;
};

}  // namespace platform
