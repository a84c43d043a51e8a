#include "platform/desktop/Updater.h"

#include <ostream>

#include "platform/runtime/Trace.h"

namespace platform {

void UpdaterController::startUpdater() {
  if (started_) return;
  if (Trace::isEnabled()) Trace::record(Trace::call("updater.start"));
  started_ = true;
  updaterDidStart();
}

void UpdaterController::checkForUpdates() {
  if (Trace::isEnabled()) Trace::record(Trace::call("updater.check"));
  performUserInitiatedCheck();
}

TerminalUpdaterController::TerminalUpdaterController(std::ostream& out, std::string applicationName,
                                                     std::string version)
    : out_(out), applicationName_(std::move(applicationName)), version_(std::move(version)) {}

void TerminalUpdaterController::performUserInitiatedCheck() {
  if (!isUpdaterStarted()) {
    out_ << "Check for Updates: the updater has not started, so no check can be made." << std::endl;
    return;
  }
  out_ << "Check for Updates: no update feed is configured; " << applicationName_ << " " << version_
       << " is the version installed." << std::endl;
}

}  // namespace platform
