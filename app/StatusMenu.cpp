// The status menu: a header, one switch row per XDR-capable display, "Open at Login" (from 13.0
// on), the "Help" submenu and "Quit".
#include "app/AppDelegate.h"

namespace glowmark {
namespace {

using platform::LayoutAttribute;
using platform::LayoutConstraint;
using platform::LayoutItem;

// Both row kinds are 230 wide with a 150-wide label, leaving the rest of a display row for the
// insets and the switch.
constexpr double kRowWidth = 230;
constexpr double kLabelWidth = 150;
constexpr double kTextRowHeight = 26;
constexpr double kDisplayRowHeight = 30;
constexpr double kLabelInset = 13;
// Used negated below: the header label's bottom sits 2 above the row's bottom.
constexpr double kLabelBaselineInset = 2;
constexpr double kSwitchInset = 14;

// A row holding one label, pinned to the row's left and bottom: the header and the empty-list
// row.
std::shared_ptr<platform::MenuItem> textRow(std::string text, platform::Font font,
                                            platform::TextColor color) {
  auto view = std::make_shared<platform::MenuRowView>();
  view->frame = {0, 0, kRowWidth, kTextRowHeight};
  view->label = platform::TextField{std::move(text),
                                    font,
                                    color,
                                    platform::LineBreakMode::ByTruncatingTail,
                                    {0, 0, kLabelWidth, kTextRowHeight}};
  view->constraints = {
      LayoutConstraint::equal(LayoutItem::Label, LayoutAttribute::Left, LayoutItem::Row,
                              LayoutAttribute::Left, kLabelInset),
      LayoutConstraint::equal(LayoutItem::Label, LayoutAttribute::Bottom, LayoutItem::Row,
                              LayoutAttribute::Bottom, -kLabelBaselineInset),
  };
  // Empty title, action and key: the row shows only through its view.
  auto item = std::make_shared<platform::MenuItem>("", "", "");
  item->view = std::move(view);
  return item;
}

}  // namespace

// The display list is reloaded first, so the rows follow the stored enabled ids and the screens
// present now; screenParametersDidChange calls this, toggleStatus does not.
void AppDelegate::rebuildMenu() {
  reloadDisplayList();

  auto menu = std::make_shared<platform::Menu>();
  menu->addItem(
      textRow("XDR Always On", {12, platform::FontWeight::Semibold}, platform::TextColor::Label));
  addDisplayRows(*menu);
  menu->addItem(platform::MenuItem::separatorItem());

  if (supportsLoginItem()) {
    // The check mark shows the stored choice read afresh at each rebuild, not a query of the login
    // item service.
    isOpenAtLogin_ = settings_.loadOpenAtLogin();
    auto login = std::make_shared<platform::MenuItem>("Open at Login", "openAtLoginWithItem:", "");
    login->target = "delegate";
    login->state = isOpenAtLogin_ ? platform::kControlStateOn : platform::kControlStateOff;
    login->togglesState = true;
    // The handler holds the delegate weakly and does nothing once it is gone; weak_from_this is
    // empty when the delegate is not owned by a shared_ptr, and then the item does nothing either.
    login->handler = [weak = weak_from_this()](platform::MenuItem& item) {
      if (auto self = weak.lock()) self->openAtLoginWithItem(item);
    };
    menu->addItem(std::move(login));
    menu->addItem(platform::MenuItem::separatorItem());
  }

  auto help = std::make_shared<platform::MenuItem>("Help", "", "");
  help->submenu = makeHelpMenu();
  menu->addItem(std::move(help));

  auto quit = std::make_shared<platform::MenuItem>("Quit", "terminate:", "q");
  // Quit holds the application weakly as well and does nothing once it is gone.
  quit->handler = [app = services_.application](platform::MenuItem&) {
    if (auto application = app.lock()) application->terminate();
  };
  menu->addItem(std::move(quit));

  // Without a status item the menu is built and then dropped.
  if (statusItem_) statusItem_->setMenu(std::move(menu));
}

std::shared_ptr<platform::Menu> AppDelegate::makeHelpMenu() {
  auto menu = std::make_shared<platform::Menu>("Help");
  // Items without a target reach the delegate through the responder chain.
  auto delegateItem = [this](std::string title, std::string action,
                             void (AppDelegate::*operation)()) {
    auto item = std::make_shared<platform::MenuItem>(std::move(title), std::move(action), "");
    // The member pointer picks which delegate operation runs; the weak lock guards it like the
    // other handlers.
    item->handler = [weak = weak_from_this(), operation](platform::MenuItem&) {
      if (auto self = weak.lock()) ((*self).*operation)();
    };
    return item;
  };

  menu->addItem(delegateItem("Send Feedback", "sendFeedback", &AppDelegate::sendFeedback));
  menu->addItem(delegateItem("Open Website", "openWebsite", &AppDelegate::openWebsite));

  // Kept in a member and replaced at every rebuild; its handler captures the update controller as
  // it is when the menu is built.
  checkForUpdatesMenuItem_ = std::make_shared<platform::MenuItem>("Check for Updates…", "", "");
  checkForUpdatesMenuItem_->target = "updaterController";
  checkForUpdatesMenuItem_->action = "checkForUpdates:";
  checkForUpdatesMenuItem_->handler = [controller = updaterController_](platform::MenuItem&) {
    controller->checkForUpdates();
  };
  menu->addItem(checkForUpdatesMenuItem_);

  menu->addItem(platform::MenuItem::separatorItem());
  menu->addItem(delegateItem("About Glowmark", "showAbout", &AppDelegate::showAbout));
  return menu;
}

void AppDelegate::addDisplayRows(platform::Menu& menu) {
  for (const auto& display : displayList_) {
    addDisplayRow(display.id, display.name, display.enabled, menu);
  }
  // The placeholder appears when no screen passed isXdrCapable during the reload.
  if (displayList_.empty()) {
    menu.addItem(textRow("No compatible XDR displays", {13, platform::FontWeight::Regular},
                         platform::TextColor::SecondaryLabel));
  }
}

void AppDelegate::addDisplayRow(platform::DisplayId id, const std::string& name, bool enabled,
                                platform::Menu& menu) {
  auto item = std::make_shared<platform::MenuItem>();
  auto view = std::make_shared<platform::MenuRowView>();
  view->frame = {0, 0, kRowWidth, kDisplayRowHeight};
  view->label = platform::TextField{name,
                                    {13, platform::FontWeight::Regular},
                                    platform::TextColor::Label,
                                    platform::LineBreakMode::ByTruncatingMiddle,
                                    {0, 0, kLabelWidth, kDisplayRowHeight}};

  auto control = std::make_shared<DisplayNSSwitch>();
  control->frame = {0, 0, kRowWidth, kDisplayRowHeight};
  // The switch carries its display id so toggleStatus knows which id to add or remove.
  control->displayId = id;
  control->controlSize = platform::ControlSize::Small;
  control->target = "delegate";
  control->action = "toggleStatus:";
  control->handler = [weak = weak_from_this()](platform::Switch& sender) {
    auto self = weak.lock();
    // The handler is typed for any Switch; a switch that is not a DisplayNSSwitch, or a delegate
    // that is gone, is ignored.
    auto* displaySwitch = dynamic_cast<DisplayNSSwitch*>(&sender);
    if (self && displaySwitch) self->toggleStatus(*displaySwitch);
  };
  // The starting state comes from DisplayItem.enabled, taken when the list was reloaded.
  control->state = enabled ? platform::kControlStateOn : platform::kControlStateOff;
  view->control = std::move(control);

  // The label is fixed at 150 wide and 13 from the left, the switch 14 from the right, both
  // centred vertically in the 30-high row.
  view->constraints = {
      LayoutConstraint::fixed(LayoutItem::Label, LayoutAttribute::Width, kLabelWidth),
      LayoutConstraint::equal(LayoutItem::Label, LayoutAttribute::Left, LayoutItem::Row,
                              LayoutAttribute::Left, kLabelInset),
      LayoutConstraint::equal(LayoutItem::Label, LayoutAttribute::CenterY, LayoutItem::Row,
                              LayoutAttribute::CenterY),
      LayoutConstraint::equal(LayoutItem::Control, LayoutAttribute::Right, LayoutItem::Row,
                              LayoutAttribute::Right, -kSwitchInset),
      LayoutConstraint::equal(LayoutItem::Control, LayoutAttribute::CenterY, LayoutItem::Row,
                              LayoutAttribute::CenterY),
  };
  item->view = std::move(view);
  menu.addItem(std::move(item));
}

}  // namespace glowmark
