// Menus as the application builds them: items with titles, states (check marks), key
// equivalents, actions, submenus and separators, and items whose content is a custom row view
// (a label and an optional switch, laid out by constraints). The model is what a renderer draws
// and what a click acts on; `renderMenuText` draws it for a terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/Geometry.h"
#include "platform/runtime/Trace.h"

namespace platform {

// Control and menu-item states.
inline constexpr int kControlStateOff = 0;
inline constexpr int kControlStateOn = 1;
inline constexpr int kControlStateMixed = -1;

enum class ControlSize { Regular = 0, Small = 1, Mini = 2 };

enum class LineBreakMode {
  ByWordWrapping = 0,
  ByCharWrapping = 1,
  ByClipping = 2,
  ByTruncatingHead = 3,
  ByTruncatingTail = 4,
  ByTruncatingMiddle = 5,
};

enum class FontWeight { Regular, Semibold };

struct Font {
  double pointSize = 13;
  FontWeight weight = FontWeight::Regular;

  friend bool operator==(const Font&, const Font&) = default;
};

enum class TextColor { Label, SecondaryLabel };

// A left-aligned, borderless, non-editable label on a clear background.
struct TextField {
  std::string stringValue;
  Font font;
  TextColor textColor = TextColor::Label;
  LineBreakMode lineBreakMode = LineBreakMode::ByTruncatingTail;
  Rect frame;

  friend bool operator==(const TextField&, const TextField&) = default;
};

// The elements of a row view that constraints refer to.
enum class LayoutItem { Row, Label, Control };
enum class LayoutAttribute { Left, Right, Bottom, CenterY, Width };

// item.attribute = toItem.toAttribute + constant, or item.attribute = constant without toItem.
struct LayoutConstraint {
  LayoutItem item;
  LayoutAttribute attribute;
  std::optional<LayoutItem> toItem;
  LayoutAttribute toAttribute = LayoutAttribute::Left;
  double constant = 0;

  static LayoutConstraint equal(LayoutItem item, LayoutAttribute attribute, LayoutItem toItem,
                                LayoutAttribute toAttribute, double constant = 0) {
    return {item, attribute, toItem, toAttribute, constant};
  }
  static LayoutConstraint fixed(LayoutItem item, LayoutAttribute attribute, double constant) {
    return {item, attribute, std::nullopt, LayoutAttribute::Left, constant};
  }

  friend bool operator==(const LayoutConstraint&, const LayoutConstraint&) = default;
};

// An on/off switch. `action` names the operation it sends to `target` (empty: the responder
// chain); `handler` performs it.
class Switch {
 public:
  virtual ~Switch() = default;

  Rect frame;
  ControlSize controlSize = ControlSize::Regular;
  int state = kControlStateOff;
  std::string action;
  std::string target;
  std::function<void(Switch&)> handler;

  // The user flips the switch: off becomes on, anything else off, and the action is sent.
  void performClick();

  // Named values that tell what the switch controls, for renderers and the trace.
  virtual std::vector<std::pair<std::string, std::int64_t>> identifyingValues() const { return {}; }
};

// The content of a custom menu row.
struct MenuRowView {
  Rect frame;
  std::optional<TextField> label;
  std::shared_ptr<Switch> control;
  // All active together once the row is built.
  std::vector<LayoutConstraint> constraints;
};

class Menu;

class MenuItem {
 public:
  MenuItem() = default;
  MenuItem(std::string title, std::string action, std::string keyEquivalent)
      : title(std::move(title)),
        keyEquivalent(std::move(keyEquivalent)),
        action(std::move(action)) {}
  static std::shared_ptr<MenuItem> separatorItem();

  std::string title;
  std::string keyEquivalent;
  int state = kControlStateOff;
  // Whether the item is a setting it turns on and off, and so shows its state (a check mark)
  // even while it is off; other items show a check mark only while on or mixed.
  bool togglesState = false;
  // The operation sent when the item is chosen, and its receiver (empty: the responder chain).
  std::string action;
  std::string target;
  std::function<void(MenuItem&)> handler;
  std::shared_ptr<Menu> submenu;
  std::shared_ptr<MenuRowView> view;
  bool isSeparatorItem = false;

  // Chooses the item, as a click would. False when it has no action to send.
  bool performAction();
};

class Menu {
 public:
  explicit Menu(std::string title = {}) : title(std::move(title)) {}

  std::string title;
  std::vector<std::shared_ptr<MenuItem>> items;

  void addItem(std::shared_ptr<MenuItem> item) { items.push_back(std::move(item)); }
  // The first item with that title, at this level only.
  std::shared_ptr<MenuItem> itemWithTitle(std::string_view title) const;
};

// The menu as text for a terminal, one line per row, ending with a newline. A check mark (✓)
// marks items that are on; key equivalents are shown as ⌘<key>; a submenu follows its item,
// indented; a switch shows as [on] or [off] with what it controls. Labels are cut to their width
// the way their line-break mode says, measuring text with the average glyph width of the font.
std::string renderMenuText(const Menu& menu);

// The menu as the trace records it: every row with its title, state, key equivalent, action,
// target, row view (label and switch) and submenu.
TraceEvent describeMenu(const Menu& menu);

// The text of a row view's label as `renderMenuText` shows it: cut to the label's width the way
// its line-break mode says. Empty without a label.
std::string rowLabelText(const MenuRowView& view);

// `text` fitted into `columns` character cells the way `mode` cuts it; an ellipsis (…) marks
// what was left out. Counts UTF-8 characters, not bytes.
std::string fitText(std::string_view text, std::size_t columns, LineBreakMode mode);

}  // namespace platform
