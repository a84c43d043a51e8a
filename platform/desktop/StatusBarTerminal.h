// The status bar drawn as text on a terminal.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "platform/desktop/StatusBar.h"

namespace platform {

// Writes the status item to a stream whenever its image changes, and every menu that opens.
class TerminalStatusBar final : public StatusBar {
 public:
  explicit TerminalStatusBar(std::ostream& out) : out_(out) {}

  // The item as the bar shows it: its image name in brackets ("[IconMenu]"), "[ ]" without one.
  static std::string itemText(const StatusItem& item);

 protected:
  void itemAppearanceDidChange(const StatusItem& item) override;
  void menuDidOpen(const StatusItem& item, const std::shared_ptr<Menu>& menu) override;

 private:
  std::ostream& out_;
};

}  // namespace platform
