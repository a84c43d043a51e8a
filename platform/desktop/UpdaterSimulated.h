// Software updates for tests: the checks are only counted.
#pragma once

#include "platform/desktop/Updater.h"

namespace platform {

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
