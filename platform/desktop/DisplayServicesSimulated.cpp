/*
 * Keeps a caller-given list of screens in memory and stands in for a real display system. Every
 * transfer-table load, restore and keeper-panel request is first appended to the call log, then
 * checked. The red table of each accepted load is stored per display until a restore or detach
 * drops it. Screens are matched by the integer under the screen-number key of their device
 * description, and attach and detach post a screen-parameter change once a centre has been set.
 */
#include "platform/desktop/DisplayServicesSimulated.h"

#include <algorithm>

namespace platform {
namespace {

// The id the simulated system gives a screen: its device-description number, when it has one.
std::optional<DisplayId> simulatedId(const Screen& screen) {
  // A screen with no such key, with a value that is not an integer, or with one outside
  // 0..UINT32_MAX has no id. Such a screen never matches a display, so detach and loads cannot
  // reach it.
  auto it = screen.deviceDescription.find(kScreenNumberKey);
  if (it == screen.deviceDescription.end()) return std::nullopt;
  auto n = it->second.asInteger();
  if (!n || *n < 0 || *n > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<DisplayId>(*n);
}

constexpr double kDefaultScreenWidth = 1920;
constexpr double kDefaultScreenHeight = 1080;

}  // namespace

SimulatedDisplayServices::SimulatedDisplayServices(std::vector<Screen> screens) {
  // No notification centre is set yet, so the initial screens post nothing.
  for (auto& screen : screens)
    attach(std::move(screen));
}

std::vector<Screen> SimulatedDisplayServices::defaultScreens() {
  return {Screen::make(1, "Virtual XDR Display", 16.0),
          Screen::make(2, "Virtual SDR Display", 1.0)};
}

std::vector<Screen> SimulatedDisplayServices::screens() const {
  return screens_;
}

void SimulatedDisplayServices::setScreenParametersNotification(
    std::shared_ptr<NotificationCenter> center, const void* sender) {
  center_ = std::move(center);
  sender_ = sender;
}

bool SimulatedDisplayServices::attach(Screen screen) {
  // Only screens that have an id are checked for duplicates; any number of id-less screens may be
  // attached.
  const auto id = simulatedId(screen);
  if (id && std::any_of(screens_.begin(), screens_.end(),
                        [&](const Screen& s) { return simulatedId(s) == id; })) {
    return false;
  }
  // A screen without a usable frame goes right of the rightmost one. For example, with frames at x
  // 0 width 1920 and x 1920 width 2560, right is 4480 and the new frame is {4480, 0, 1920, 1080};
  // with no screens it starts at the origin.
  if (screen.frame.width <= 0 || screen.frame.height <= 0) {
    double right = 0;
    for (const auto& s : screens_)
      right = std::max(right, s.frame.x + s.frame.width);
    screen.frame = Rect{right, 0, kDefaultScreenWidth, kDefaultScreenHeight};
  }
  screens_.push_back(std::move(screen));
  postScreenParametersChange();
  return true;
}

bool SimulatedDisplayServices::detach(DisplayId display) {
  auto it = std::find_if(screens_.begin(), screens_.end(),
                         [&](const Screen& s) { return simulatedId(s) == display; });
  if (it == screens_.end()) return false;
  screens_.erase(it);
  // Dropping the table means a screen attached again under the same id starts with its ColorSync
  // settings.
  tables_.erase(display);
  postScreenParametersChange();
  return true;
}

std::optional<std::vector<float>> SimulatedDisplayServices::currentTable(DisplayId display) const {
  auto it = tables_.find(display);
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

int SimulatedDisplayServices::loadTransferTable(DisplayId display, std::uint32_t tableSize,
                                                const float* red, const float* green,
                                                const float* blue) {
  // The call is recorded before it is checked, so rejected loads also show up in calls().
  calls_.push_back(
      {Call::Kind::SetTransferByTable, display, std::vector<float>(red, red + tableSize),
       std::vector<float>(green, green + tableSize), std::vector<float>(blue, blue + tableSize)});
  const bool attached = std::any_of(screens_.begin(), screens_.end(),
                                    [&](const Screen& s) { return simulatedId(s) == display; });
  // A table needs at least two entries. Only the red channel is kept for currentTable.
  if (!attached || tableSize < 2) return kDisplayIllegalArgument;
  tables_[display] = std::vector<float>(red, red + tableSize);
  return kDisplaySuccess;
}

void SimulatedDisplayServices::restoreAllDisplays() {
  calls_.push_back({Call::Kind::RestoreColorSyncSettings, 0, {}, {}, {}});
  // After this, currentTable is nullopt for every display.
  tables_.clear();
}

void SimulatedDisplayServices::orderFrontKeeperPanel(const KeeperPanel& panel) {
  calls_.push_back({Call::Kind::KeeperPanel, 0, {}, {}, {}});
  panels_.push_back(panel);
}

void SimulatedDisplayServices::postScreenParametersChange() {
  // Nothing is posted until setScreenParametersNotification has given a centre.
  if (center_) center_->post(kApplicationDidChangeScreenParametersNotification, sender_);
}

}  // namespace platform
