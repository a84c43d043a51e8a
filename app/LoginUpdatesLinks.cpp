// "Open at Login", the links of the "Help" menu and the About panel. ("Check for Updates…" goes
// straight to the update controller.)
#include "app/AppDelegate.h"
#include "platform/runtime/Diagnostics.h"

namespace glowmark {

bool AppDelegate::supportsLoginItem() const {
  return services_.systemVersion >= kLoginItemSystemVersion;
}

void AppDelegate::openAtLoginWithItem(platform::MenuItem& item) {
  const bool on = item.state != platform::kControlStateOn;
  item.state = on ? platform::kControlStateOn : platform::kControlStateOff;
  settings_.saveOpenAtLogin(on);
  if (!supportsLoginItem()) return;

  std::string error;
  const bool done = on ? services_.loginItemService->registerAndReturnError(&error)
                       : services_.loginItemService->unregisterAndReturnError(&error);
  if (done) return;
  // A check mark that claims what did not happen would mislead: the item and the stored choice
  // show the registration as it is, and the reason is reported.
  const bool registered = services_.loginItemService->isRegistered();
  item.state = registered ? platform::kControlStateOn : platform::kControlStateOff;
  settings_.saveOpenAtLogin(registered);
  platform::reportDiagnostic(platform::DiagnosticLevel::Warning,
                             std::string("\"Open at Login\" could not be turned ") +
                                 (on ? "on" : "off") + ": " +
                                 (error.empty() ? "the login item service refused" : error) +
                                 "; it is " + (registered ? "on" : "off"));
}

void AppDelegate::sendFeedback() {
  openURLString(kFeedbackURL);
}

void AppDelegate::openWebsite() {
  openURLString(kWebsiteURL);
}

void AppDelegate::showAbout() {
  services_.workspace->activateIgnoringOtherApps(true);
  services_.workspace->orderFrontStandardAboutPanel();
}

void AppDelegate::openURLString(const std::string& url) {
  // The result is not examined.
  services_.workspace->openURL(url);
}

}  // namespace glowmark
