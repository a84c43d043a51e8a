// The status bar on the desktop's tray: every status item is a StatusNotifierItem whose menu is
// exported over D-Bus (com.canonical.dbusmenu), built from the same menu model the terminal
// renderer draws. GTK 3 with libayatana-appindicator3 does the exporting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/StatusBar.h"

namespace platform {

// Needs GTK initialised and GLib's main context attached to the main run loop (DesktopSession.h);
// everything runs on the main thread.
//
// How the model is shown: a row view with a switch is a check item (checked when the switch is
// on) titled with the row's label; a row view without a control is an inactive item showing its
// label; a separator, a submenu and a plain item are what they say, an item that is on or mixed
// carries a check mark, an item without an action is inactive, and a key equivalent becomes a
// Ctrl shortcut. Choosing an item from the tray performs it as a click in the menu would (a
// switch flips and sends its action) and the tray's menu is then rebuilt from the model, so that
// states flipped in place show. A tray host about to show the menu counts as a click on the
// item's button (its action may rebuild the menu).
class TrayStatusBar final : public StatusBar {
 public:
  // `id` names the items on the bus (the first item is `id`, the next ones `id`-2, `id`-3...);
  // `title` is what the tray host calls them.
  TrayStatusBar(std::string id, std::string title);
  ~TrayStatusBar() override;

 protected:
  void itemAppearanceDidChange(const StatusItem& item) override;
  void menuDidChange(const StatusItem& item) override;

 private:
  struct Indicator;
  Indicator& indicatorFor(const StatusItem& item);
  void scheduleRebuild(Indicator& indicator);
  void rebuild(Indicator& indicator);
  void aboutToShow(Indicator& indicator);

  std::string id_;
  std::string title_;
  std::vector<std::unique_ptr<Indicator>> indicators_;
};

}  // namespace platform
