/*
 * Holds the process-wide workspace in a SharedInstance slot, which makes a LinuxWorkspace on first
 * use unless setShared installed another. Each public request is recorded as a trace event before
 * it calls the matching protected hook.
 */
#include "platform/desktop/Workspace.h"

#include "platform/desktop/WorkspaceLinux.h"
#include "platform/runtime/Once.h"
#include "platform/runtime/Trace.h"

namespace platform {
namespace {

SharedInstance<Workspace>& workspaceSlot() {
  static SharedInstance<Workspace> s;
  return s;
}

}  // namespace

std::shared_ptr<Workspace> Workspace::shared() {
  return workspaceSlot().get([] { return std::make_shared<LinuxWorkspace>(); });
}

void Workspace::setShared(std::shared_ptr<Workspace> workspace) {
  workspaceSlot().set(std::move(workspace));
}

void Workspace::resetShared() {
  workspaceSlot().reset();
}

bool Workspace::openURL(const std::string& url) {
  // The event and its url field are built only when tracing is enabled, so an untraced call costs
  // just this check.
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("openURL");
    event["url"] = url;
    Trace::record(event);
  }
  return open(url);
}

void Workspace::activateIgnoringOtherApps(bool ignoringOtherApps) {
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("activate");
    event["ignoringOtherApps"] = ignoringOtherApps;
    Trace::record(event);
  }
  activate(ignoringOtherApps);
}

void Workspace::orderFrontStandardAboutPanel() {
  if (Trace::isEnabled()) Trace::record(Trace::call("aboutPanel"));
  showAboutPanel();
}

}  // namespace platform
