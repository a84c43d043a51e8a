/*
 * Records each opened menu, in order, for tests to read back.
 */
#include "platform/desktop/StatusBarSimulated.h"

namespace platform {

void SimulatedStatusBar::menuDidOpen(const StatusItem&, const std::shared_ptr<Menu>& menu) {
  opened_.push_back(menu);
}

}  // namespace platform
