/*
 * Prints status items as bracketed text to a stream: each appearance change writes one line, and
 * each opened menu writes its rendered text.
 */
#include "platform/desktop/StatusBarTerminal.h"

#include <ostream>

namespace platform {

std::string TerminalStatusBar::itemText(const StatusItem& item) {
  const auto* button = item.button();
  if (!button || !button->image()) return "[ ]";
  return "[" + button->image()->name + "]";
}

void TerminalStatusBar::itemAppearanceDidChange(const StatusItem& item) {
  out_ << "status bar: " << itemText(item) << std::endl;
}

void TerminalStatusBar::menuDidOpen(const StatusItem& item, const std::shared_ptr<Menu>& menu) {
  // Flushed so the menu shows at once.
  out_ << itemText(item) << " menu\n" << renderMenuText(*menu) << std::flush;
}

}  // namespace platform
