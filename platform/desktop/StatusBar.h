// The system status bar: status items, each with a button (image and action) and a menu that
// opens when the item is clicked. `TerminalStatusBar` draws items and open menus as text;
// `SimulatedStatusBar` keeps everything in memory for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/Menu.h"

namespace platform {

class Bundle;

// Mouse events a button can send its action on.
inline constexpr unsigned kEventMaskLeftMouseUp = 1u << 2;
inline constexpr unsigned kEventMaskRightMouseUp = 1u << 4;

// A status item whose width follows its content.
inline constexpr double kVariableStatusItemLength = -1.0;

// An image resource of a bundle. A template image is drawn in the bar's own colours, using only
// the image's alpha.
struct Image {
  std::string name;
  std::filesystem::path file;
  bool isTemplate = false;

  // The resource `name` with an image extension (png, svg, pdf, tiff), or nullopt.
  static std::optional<Image> named(std::string_view name, const Bundle& bundle);

  friend bool operator==(const Image&, const Image&) = default;
};

class StatusItem;

class StatusBarButton {
 public:
  const std::optional<Image>& image() const { return image_; }
  void setImage(std::optional<Image> image);
  // The operation the button sends and its receiver (empty: the responder chain).
  void setAction(std::string target, std::string action, std::function<void()> handler);
  const std::string& action() const { return action_; }
  const std::string& target() const { return target_; }
  // The mouse-up events (kEventMask...) on which the action is sent.
  void sendActionOn(unsigned mask);
  unsigned actionMask() const { return mask_; }

  // A mouse-up of the given kind on the button: sends the action when the button sends on it.
  // Answers whether it did.
  bool performClick(unsigned mouseUp = kEventMaskLeftMouseUp);

 private:
  friend class StatusItem;
  explicit StatusBarButton(StatusItem& item) : item_(item) {}

  StatusItem& item_;
  std::optional<Image> image_;
  std::string target_;
  std::string action_;
  std::function<void()> handler_;
  unsigned mask_ = kEventMaskLeftMouseUp;
};

class StatusBar;

class StatusItem {
 public:
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  double length() const { return length_; }
  // Null when the bar made the item without a button.
  StatusBarButton* button() { return button_.get(); }
  const StatusBarButton* button() const { return button_.get(); }

  const std::shared_ptr<Menu>& menu() const { return menu_; }
  // Installs the menu that opens on a click; replaces (and drops) the previous one.
  void setMenu(std::shared_ptr<Menu> menu);

  // A click on the item: the button's action (when it sends on left-mouse-up), then the menu
  // opens as it is at that moment.
  void performClick();

 private:
  friend class StatusBar;
  friend class StatusBarButton;
  StatusItem(std::weak_ptr<StatusBar> bar, double length, bool withButton);
  void appearanceDidChange();

  std::weak_ptr<StatusBar> bar_;
  double length_;
  std::unique_ptr<StatusBarButton> button_;
  std::shared_ptr<Menu> menu_;
};

class StatusBar : public std::enable_shared_from_this<StatusBar> {
 public:
  virtual ~StatusBar() = default;

  // A new item at the end of the bar.
  std::shared_ptr<StatusItem> statusItem(double length);
  const std::vector<std::shared_ptr<StatusItem>>& items() const { return items_; }

 protected:
  friend class StatusItem;
  // Whether the items made from now on get a button.
  virtual bool makesButtons() const { return true; }
  // The item's image changed.
  virtual void itemAppearanceDidChange(const StatusItem&) {}
  // The item's menu opened (after a click).
  virtual void menuDidOpen(const StatusItem&, const std::shared_ptr<Menu>&) {}
  // The item got another menu (or none).
  virtual void menuDidChange(const StatusItem&) {}

 private:
  std::vector<std::shared_ptr<StatusItem>> items_;
};

}  // namespace platform
