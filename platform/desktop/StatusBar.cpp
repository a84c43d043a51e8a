/*
 * Implements image lookup and the status bar's button, item and bar. Button and item setters
 * record a trace event when tracing is on, then store the new value. An item tells its bar about
 * changes through a weak pointer, so notifications stop once the bar is gone. The bar creates each
 * item, decides whether it gets a button, and keeps it alive.
 */
#include "platform/desktop/StatusBar.h"

#include "platform/system/Bundle.h"

namespace platform {

std::optional<Image> Image::named(std::string_view name, const Bundle& bundle) {
  // The first extension found wins, in this order. The image is never a template when found here.
  for (const char* extension : {"png", "svg", "pdf", "tiff"}) {
    if (auto file = bundle.pathForResource(name, extension)) {
      return Image{std::string(name), *file, false};
    }
  }
  return std::nullopt;
}

void StatusBarButton::setImage(std::optional<Image> image) {
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("button.image");
    if (image) {
      event["name"] = image->name;
      event["template"] = image->isTemplate;
    }
    Trace::record(event);
  }
  image_ = std::move(image);
  // The change reaches the bar through the item, which passes it on only while the bar exists.
  item_.appearanceDidChange();
}

void StatusBarButton::setAction(std::string target, std::string action,
                                std::function<void()> handler) {
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("button.action");
    if (!target.empty()) event["target"] = target;
    event["action"] = action;
    Trace::record(event);
  }
  target_ = std::move(target);
  action_ = std::move(action);
  handler_ = std::move(handler);
}

void StatusBarButton::sendActionOn(unsigned mask) {
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("button.sendActionOn");
    event["mask"] = mask;
    Trace::record(event);
  }
  mask_ = mask;
}

bool StatusBarButton::performClick(unsigned mouseUp) {
  // With a mask of kEventMaskRightMouseUp (16), a left mouse-up (4) masks to 0, so nothing is sent
  // and the answer is false.
  if ((mask_ & mouseUp) == 0 || !handler_) return false;
  handler_();
  return true;
}

StatusItem::StatusItem(std::weak_ptr<StatusBar> bar, double length, bool withButton)
    : bar_(std::move(bar)), length_(length) {
  // The button keeps a reference to its item. The item owns the button, so the button never
  // outlives it.
  if (withButton) button_.reset(new StatusBarButton(*this));
}

void StatusItem::setMenu(std::shared_ptr<Menu> menu) {
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("menu");
    // A null menu is traced as an empty item list.
    event["items"] = menu ? describeMenu(*menu) : TraceEvent::array();
    Trace::record(event);
  }
  menu_ = std::move(menu);
  if (auto bar = bar_.lock()) bar->menuDidChange(*this);
}

void StatusItem::performClick() {
  // The menu opens whether or not the button sent its action.
  if (button_) button_->performClick(kEventMaskLeftMouseUp);
  // The menu that opens is the one installed now, which the action may just have replaced.
  auto menu = menu_;
  auto bar = bar_.lock();
  if (menu && bar) bar->menuDidOpen(*this, menu);
}

void StatusItem::appearanceDidChange() {
  if (auto bar = bar_.lock()) bar->itemAppearanceDidChange(*this);
}

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("statusItem");
    event["length"] = length;
    Trace::record(event);
  }
  // The constructor is private, hence `new`. weak_from_this is empty unless the bar is owned by a
  // shared_ptr, and then its items notify no one.
  std::shared_ptr<StatusItem> item(new StatusItem(weak_from_this(), length, makesButtons()));
  items_.push_back(item);
  return item;
}

}  // namespace platform
