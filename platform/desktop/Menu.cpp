/*
 * Draws the menu model as terminal text and as trace events, and carries the small model
 * operations declared in the header. Text widths are counted in UTF-8 characters, and point sizes
 * become cells by dividing by the glyph width times the font size. renderLines walks one menu
 * level at a time. It first takes the widest item as the level's width, then lays out each
 * separator, row view or plain item against that width, and recurses into submenus with a deeper
 * indent. describeItem and describeItems recurse over the same tree to build the trace. fitText is
 * shared by the labels and by callers outside this file.
 */
#include "platform/desktop/Menu.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace platform {
namespace {

// Average glyph width of the system font, per point of font size: the measure by which the
// terminal renderer turns points into character cells.
constexpr double kGlyphWidthPerPoint = 0.55;
// Menu titles are drawn in the 13-point menu font.
constexpr double kMenuFontSize = 13;
constexpr std::size_t kCheckColumns = 2;
constexpr std::size_t kSubmenuIndent = 4;

// Floors, so a partly filled cell is dropped: 100 points at 13 points gives 100 / 7.15 = 13.98,
// which is 13 columns. Zero or negative points give 0.
std::size_t columnsFor(double points, double fontSize) {
  if (points <= 0) return 0;
  return static_cast<std::size_t>(std::floor(points / (kGlyphWidthPerPoint * fontSize)));
}

// Rounds instead of flooring and ignores the sign, so an inset given as a negative constant counts
// the same as a positive one: 20 or -20 points is 2.797, which rounds to 3 columns.
std::size_t roundedColumns(double points) {
  return static_cast<std::size_t>(
      std::lround(std::fabs(points) / (kGlyphWidthPerPoint * kMenuFontSize)));
}

// The UTF-8 characters of `text`; a byte that does not start a valid sequence counts as one.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    // Lead bytes 0xF0–0xF7 start 4-byte sequences, 0xE0–0xEF start 3-byte ones, 0xC0–0xDF start
    // 2-byte ones. Anything else, including a stray continuation byte, stays at 1.
    if (c >= 0xF0 && c < 0xF8) {
      n = 4;
    } else if (c >= 0xE0) {
      n = c < 0xF0 ? 3 : 1;
    } else if (c >= 0xC0) {
      n = 2;
    }
    // A sequence cut short by the end of the text, or one with a byte that is not a continuation
    // byte (10xxxxxx), shrinks to its lead byte, so the loop always advances.
    if (i + n > text.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::size_t displayWidth(std::string_view text) {
  return characters(text).size();
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i)
    out += parts[i];
  return out;
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += unit;
  return out;
}

// `left` and `right` on one line of `width` cells, with at least one space between them.
std::string spread(const std::string& left, const std::string& right, std::size_t width) {
  const std::size_t used = displayWidth(left) + displayWidth(right);
  // When both sides plus one space do not fit, the gap stays at one and the line overruns the
  // width. With "ab" and "cd" in 10 cells, used is 4 and the gap is 6.
  const std::size_t gap = used + 1 > width ? 1 : width - used;
  return left + std::string(gap, ' ') + right;
}

std::string keyEquivalentText(const std::string& key) {
  if (key.empty()) return {};
  std::string shown = key;
  // A single-byte key is shown upper-cased, so "q" becomes "⌘Q". Longer keys are kept as given.
  if (shown.size() == 1)
    shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
  return "⌘" + shown;
}

const LayoutConstraint* findConstraint(const MenuRowView& view, LayoutItem item,
                                       LayoutAttribute attribute) {
  for (const auto& c : view.constraints) {
    if (c.item == item && c.attribute == attribute) return &c;
  }
  return nullptr;
}

std::string switchText(const Switch& control) {
  return control.state == kControlStateOff ? "[off]" : "[on]";
}

std::string identifyingText(const Switch& control) {
  std::string out;
  for (const auto& [name, value] : control.identifyingValues()) {
    out += (out.empty() ? "" : ", ") + name + " " + std::to_string(value);
  }
  return out;
}

std::size_t itemWidth(const MenuItem& item) {
  if (item.isSeparatorItem) return 0;
  // A row view's width comes from its frame, converted at the menu font size, not from its
  // content.
  if (item.view) return columnsFor(item.view->frame.width, kMenuFontSize);
  std::size_t width = kCheckColumns + displayWidth(item.title);
  // The two extra columns are the space that spread leaves before the key equivalent. "⌘Q" counts
  // 2, since ⌘ is one character.
  if (!item.keyEquivalent.empty()) width += 2 + displayWidth(keyEquivalentText(item.keyEquivalent));
  if (item.submenu) width += 2;
  return width;
}

std::string fittedLabel(const MenuRowView& view) {
  if (!view.label) return {};
  const TextField& label = *view.label;
  const auto* fixedWidth = findConstraint(view, LayoutItem::Label, LayoutAttribute::Width);
  // Only a constant width constraint (one with no toItem) replaces the frame width. A width tied
  // to another item is ignored here.
  const double labelPoints =
      fixedWidth && !fixedWidth->toItem ? fixedWidth->constant : label.frame.width;
  return fitText(label.stringValue, columnsFor(labelPoints, label.font.pointSize),
                 label.lineBreakMode);
}

std::string renderRowView(const MenuRowView& view, std::size_t width) {
  std::string left;
  if (view.label) {
    const auto* inset = findConstraint(view, LayoutItem::Label, LayoutAttribute::Left);
    // The label's left inset comes from its Left constraint when there is one. Without it, the
    // label lines up with plain titles after the check columns.
    left = std::string(inset ? roundedColumns(inset->constant) : kCheckColumns, ' ') +
           fittedLabel(view);
  }
  if (!view.control) return left;
  const auto* inset = findConstraint(view, LayoutItem::Control, LayoutAttribute::Right);
  const std::size_t rightInset = inset ? roundedColumns(inset->constant) : 0;
  std::string line =
      spread(left, switchText(*view.control), width > rightInset ? width - rightInset : width);
  const std::string what = identifyingText(*view.control);
  // What the switch controls follows the switch, one cell past the right inset, so it can extend
  // the line beyond the menu width.
  if (!what.empty()) line += std::string(rightInset + 1, ' ') + what;
  return line;
}

void renderLines(const Menu& menu, const std::string& indent, std::string& out) {
  // The width is computed per level: a submenu gets its own width in its recursive call.
  std::size_t width = 0;
  for (const auto& item : menu.items)
    width = std::max(width, itemWidth(*item));

  for (const auto& item : menu.items) {
    std::string line;
    if (item->isSeparatorItem) {
      // A separator rule starts under the titles and is at least one cell long.
      line = std::string(kCheckColumns, ' ') +
             repeat("─", width > kCheckColumns ? width - kCheckColumns : 1);
    } else if (item->view) {
      line = renderRowView(*item->view, width);
    } else {
      const std::string check = item->state == kControlStateOn      ? "✓ "
                                : item->state == kControlStateMixed ? "- "
                                                                    : "  ";
      const std::string right = item->submenu ? "▸" : keyEquivalentText(item->keyEquivalent);
      // Without a key equivalent or submenu mark, no padding is added, so the line ends at the
      // title.
      line = right.empty() ? check + item->title : spread(check + item->title, right, width);
    }
    // Trailing blanks carry nothing and make the text harder to compare.
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    out += indent + line + "\n";
    // A submenu's lines come right after its item, four more spaces in.
    if (item->submenu) renderLines(*item->submenu, indent + std::string(kSubmenuIndent, ' '), out);
  }
}

// Declared ahead because describeItems and describeItem call each other for submenus.
TraceEvent describeItem(const MenuItem& item);

TraceEvent describeItems(const Menu& menu) {
  TraceEvent items = TraceEvent::array();
  for (const auto& item : menu.items)
    items.push_back(describeItem(*item));
  return items;
}

TraceEvent describeItem(const MenuItem& item) {
  TraceEvent out = TraceEvent::object();
  // A separator records only the flag, so any title it has is left out.
  if (item.isSeparatorItem) {
    out["separator"] = true;
    return out;
  }
  out["title"] = item.title;
  out["state"] = item.state;
  out["keyEquivalent"] = item.keyEquivalent;
  if (!item.action.empty()) out["action"] = item.action;
  if (!item.target.empty()) out["target"] = item.target;
  if (item.view) {
    TraceEvent view = TraceEvent::object();
    if (item.view->label) view["label"] = item.view->label->stringValue;
    if (const auto& control = item.view->control) {
      TraceEvent sw = TraceEvent::object();
      sw["state"] = control->state;
      for (const auto& [name, value] : control->identifyingValues())
        sw[name] = value;
      if (!control->action.empty()) sw["action"] = control->action;
      if (!control->target.empty()) sw["target"] = control->target;
      view["switch"] = sw;
    }
    out["view"] = view;
  }
  if (item.submenu) out["submenu"] = describeItems(*item.submenu);
  return out;
}

}  // namespace

void Switch::performClick() {
  // Mixed counts as on here and flips to off. The handler runs after the change and sees the new
  // state.
  state = state == kControlStateOff ? kControlStateOn : kControlStateOff;
  if (handler) handler(*this);
}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
  auto item = std::make_shared<MenuItem>();
  item->isSeparatorItem = true;
  return item;
}

bool MenuItem::performAction() {
  if (!handler) return false;
  handler(*this);
  return true;
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(std::string_view wanted) const {
  for (const auto& item : items) {
    // Separators never match, even when they have a matching title.
    if (!item->isSeparatorItem && item->title == wanted) return item;
  }
  return nullptr;
}

std::string renderMenuText(const Menu& menu) {
  std::string out;
  renderLines(menu, "", out);
  return out;
}

std::string rowLabelText(const MenuRowView& view) {
  return fittedLabel(view);
}

TraceEvent describeMenu(const Menu& menu) {
  return describeItems(menu);
}

std::string fitText(std::string_view text, std::size_t columns, LineBreakMode mode) {
  const auto chars = characters(text);
  // Text that fits is returned unchanged, so fitting empty text into 0 columns gives empty text.
  if (chars.size() <= columns) return std::string(text);
  if (columns == 0) return {};
  // The ellipsis takes one cell, so the visible characters plus "…" come to exactly `columns`.
  const std::size_t keep = columns - 1;  // one cell goes to the ellipsis
  switch (mode) {
    case LineBreakMode::ByTruncatingHead:
      return "…" + join(chars, chars.size() - keep, chars.size());
    case LineBreakMode::ByTruncatingTail:
      return join(chars, 0, keep) + "…";
    case LineBreakMode::ByTruncatingMiddle: {
      // When keep is odd, the head gets the extra character: "Brightness" in 6 columns keeps 5,
      // split 3 + 2, giving "Bri…ss".
      const std::size_t head = (keep + 1) / 2;
      const std::size_t tail = keep - head;
      return join(chars, 0, head) + "…" + join(chars, chars.size() - tail, chars.size());
    }
    case LineBreakMode::ByWordWrapping:
    case LineBreakMode::ByCharWrapping:
    case LineBreakMode::ByClipping:
      break;
  }
  // Wrapping and clipping modes just cut at `columns`, without an ellipsis.
  return join(chars, 0, columns);
}

}  // namespace platform
