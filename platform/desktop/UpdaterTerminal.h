// Software updates reported on a terminal.
#pragma once

#include <iosfwd>
#include <string>

#include "platform/desktop/Updater.h"

namespace platform {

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

}  // namespace platform
