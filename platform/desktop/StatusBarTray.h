// The status bar on the desktop's tray: every status item is a StatusNotifierItem on the session
// bus whose menu is exported over D-Bus (com.canonical.dbusmenu), built from the same menu model
// the terminal renderer draws. Both objects are served here with GDBus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/StatusBar.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace platform {

// Needs GLib's main context attached to the main run loop (DesktopSession.h); everything runs on
// the main thread.
//
// How the model is shown: a row view with a switch is a check item (checked when the switch is
// on) titled with the row's label; a row view without a control is an inactive item showing its
// label; a separator, a submenu and a plain item are what they say; an item that toggles a
// setting is a check item in both states, another item is one only while it is on or mixed; an
// item without an action is inactive, and a key equivalent becomes a Ctrl shortcut.
//
// Ids: an exported item keeps its id for as long as an item of the same kind and title (for a
// switch: the same identifying values) stays at the same level of the menu; only new items get
// new ids, and the ids of items that went are not reused. A click (Event) with the id of any item
// still there lands. Changed properties are announced with ItemsPropertiesUpdated, and
// LayoutUpdated (with a new revision) is sent only when items came or went or moved.
//
// Choosing an item from the tray performs it as a click in the menu would (a switch flips and
// sends its action), and the exported menu then follows the model. A tray host about to show the
// menu (AboutToShow of the root) counts as a click on the item's button, whose action may rebuild
// the menu; the menu is brought up to date before the answer, and needUpdate says whether
// anything changed. When the tray host (the StatusNotifierWatcher) goes away, the item waits and
// registers again with the next one.
class TrayStatusBar final : public StatusBar {
 public:
  // `id` names the items on the bus (the first item is `id`, the next ones `id`-2, `id`-3...);
  // `title` is what the tray host calls them.
  TrayStatusBar(std::string id, std::string title);
  ~TrayStatusBar() override;

  struct Indicator;
  // A call to the exported menu of `indicator`.
  void handleMenuCall(Indicator& indicator, const std::string& method, GVariant* parameters,
                      GDBusMethodInvocation* invocation);

 protected:
  void itemAppearanceDidChange(const StatusItem& item) override;
  void menuDidChange(const StatusItem& item) override;

 private:
  Indicator& indicatorFor(const StatusItem& item);
  void scheduleSync(Indicator& indicator);

  std::string id_;
  std::string title_;
  std::vector<std::unique_ptr<Indicator>> indicators_;
};

}  // namespace platform
