// The status bar kept in memory, for tests.
#pragma once

#include <memory>
#include <vector>

#include "platform/desktop/StatusBar.h"

namespace platform {

class SimulatedStatusBar final : public StatusBar {
 public:
  // An item without a button, as some systems give.
  void setMakesButtons(bool makesButtons) { makesButtons_ = makesButtons; }
  // The menus that opened, in order.
  const std::vector<std::shared_ptr<Menu>>& openedMenus() const { return opened_; }

 protected:
  bool makesButtons() const override { return makesButtons_; }
  void menuDidOpen(const StatusItem& item, const std::shared_ptr<Menu>& menu) override;

 private:
  bool makesButtons_ = true;
  std::vector<std::shared_ptr<Menu>> opened_;
};

}  // namespace platform
