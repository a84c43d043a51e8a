/*
 * Terminal updater controller: a user-initiated check writes one line to the given stream, saying
 * either that the updater has not started or that no update feed is configured, with the installed
 * name and version.
 */
#include "platform/desktop/UpdaterTerminal.h"

#include <ostream>
#include <utility>

namespace platform {

// Keeps only a reference to `out`, so the stream must outlive the controller.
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
