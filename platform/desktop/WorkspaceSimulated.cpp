/*
 * Test workspace: each hook records its request under the mutex. open appends the URL and returns
 * the settable result, activate takes the front only when ignoring other applications, and each
 * About panel notes whether the application was active at that moment.
 */
#include "platform/desktop/WorkspaceSimulated.h"

namespace platform {

bool SimulatedWorkspace::open(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return result_;
}

void SimulatedWorkspace::activate(bool ignoringOtherApps) {
  std::lock_guard lock(mutex_);
  // Without ignoring other applications, an active one keeps the front.
  if (ignoringOtherApps) selfActive_ = true;
}

void SimulatedWorkspace::showAboutPanel() {
  std::lock_guard lock(mutex_);
  ++aboutPanels_;
  aboutWhileActive_ = selfActive_;
}

std::vector<std::string> SimulatedWorkspace::openedURLs() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void SimulatedWorkspace::setOpenResult(bool result) {
  std::lock_guard lock(mutex_);
  result_ = result;
}

}  // namespace platform
