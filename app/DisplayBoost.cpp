// Display discovery and the brightness boost.
#include <algorithm>

#include "app/AppDelegate.h"
#include "platform/desktop/Geometry.h"

namespace glowmark {

platform::DisplayId AppDelegate::displayIdForScreen(const platform::Screen& screen) {
  auto it = screen.deviceDescription.find(platform::kScreenNumberKey);
  if (it == screen.deviceDescription.end()) return kFallbackDisplayId;
  return displayIdFromNumber(it->second).value_or(kFallbackDisplayId);
}

bool AppDelegate::isXdrCapable(const platform::Screen& screen) {
  // A value that is not a number compares false and so is not XDR-capable.
  return screen.maximumPotentialExtendedDynamicRangeColorComponentValue >= kXdrThreshold;
}

bool AppDelegate::isDisplayEnabled(platform::DisplayId id) const {
  return std::find(enabledDisplayIds_.begin(), enabledDisplayIds_.end(), id) !=
         enabledDisplayIds_.end();
}

void AppDelegate::reloadDisplayList() {
  if (auto stored = settings_.loadEnabledDisplayIds()) enabledDisplayIds_ = std::move(*stored);

  displayList_.clear();
  for (const auto& screen : services_.displays->screens()) {
    if (!isXdrCapable(screen)) continue;
    const auto id = displayIdForScreen(screen);
    displayList_.push_back({id, screen.localizedName, isDisplayEnabled(id)});
  }
}

void AppDelegate::loadTable(platform::DisplayId id, const float* table) {
  // The result is not examined: a display that is gone has no further consequence.
  services_.displays->setTransferByTable(id, kTransferTableSize, table, table, table);
}

void AppDelegate::reapplyBoost() {
  services_.displays->restoreColorSyncSettings();
  // The ids are used as stored, attached or not.
  for (const auto id : enabledDisplayIds_)
    loadTable(id, kBoostTable);
}

void AppDelegate::screenParametersDidChange() {
  rebuildMenu();
  // No restore here: every attached screen gets an explicit table.
  for (const auto& screen : services_.displays->screens()) {
    const auto id = displayIdForScreen(screen);
    loadTable(id, isXdrCapable(screen) && isDisplayEnabled(id) ? kBoostTable : kIdentityTable);
  }
}

void AppDelegate::toggleStatus(DisplayNSSwitch& sender) {
  if (!sender.displayId) return;
  const auto id = *sender.displayId;
  if (sender.state != platform::kControlStateOff) {
    if (!isDisplayEnabled(id)) enabledDisplayIds_.push_back(id);
  } else {
    std::erase(enabledDisplayIds_, id);
  }
  settings_.saveEnabledDisplayIds(enabledDisplayIds_);
  // The switch shows its new state already; the menu is not rebuilt.
  reapplyBoost();
}

void AppDelegate::showKeeperPanel() {
  platform::KeeperPanel panel;
  panel.contentRect = {0, 0, 1, 1};
  panel.styleMask = 128;  // non-activating panel
  panel.backing = 2;      // buffered
  panel.deferCreation = true;
  panel.backgroundColor = platform::Color::clear();
  panel.opaque = false;
  panel.ignoresMouseEvents = true;
  panel.layerBackgroundColor = platform::Color::white();
  panel.layerOpacity = 0.003f;
  panel.layerWantsExtendedDynamicRangeContent = true;
  panel.level = 24;                // the main-menu level
  panel.collectionBehavior = 257;  // all spaces, and beside full-screen windows
  // Never closed or moved: it keeps the EDR headroom open for the life of the process.
  services_.displays->showKeeperPanel(panel);
}

}  // namespace glowmark
