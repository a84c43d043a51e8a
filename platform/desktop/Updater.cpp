/*
 * Each updater entry point records a trace event when tracing is enabled, then calls the subclass
 * hook.
 */
#include "platform/desktop/Updater.h"

#include "platform/runtime/Trace.h"

namespace platform {

void UpdaterController::startUpdater() {
  if (started_) return;
  if (Trace::isEnabled()) Trace::record(Trace::call("updater.start"));
  // Set before the hook runs, so isUpdaterStarted() is already true inside updaterDidStart().
  started_ = true;
  updaterDidStart();
}

void UpdaterController::checkForUpdates() {
  if (Trace::isEnabled()) Trace::record(Trace::call("updater.check"));
  performUserInitiatedCheck();
}

}  // namespace platform
