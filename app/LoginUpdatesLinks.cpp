// "Open at Login", the links of the "Help" menu and the About panel. ("Check for Updates…" goes
// straight to the update controller.)
#include "app/AppDelegate.h"

namespace glowmark {

bool AppDelegate::supportsLoginItem() const {
  return services_.systemVersion >= kLoginItemSystemVersion;
}

void AppDelegate::openAtLoginWithItem(platform::MenuItem& item) {
  const bool on = item.state != platform::kControlStateOn;
  item.state = on ? platform::kControlStateOn : platform::kControlStateOff;
  settings_.saveOpenAtLogin(on);
  if (!supportsLoginItem()) return;

  // A refusal is dropped: the check mark and the stored choice stay as the user set them.
  std::string error;
  if (on) {
    services_.loginItemService->registerAndReturnError(&error);
  } else {
    services_.loginItemService->unregisterAndReturnError(&error);
  }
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
