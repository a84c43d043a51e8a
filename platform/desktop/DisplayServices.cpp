#include "platform/desktop/DisplayServices.h"

#include <algorithm>

#include "platform/runtime/Trace.h"

namespace platform {
namespace {

// The id the simulated system gives a screen: its device-description number, when it has one.
std::optional<DisplayId> simulatedId(const Screen& screen) {
  auto it = screen.deviceDescription.find(kScreenNumberKey);
  if (it == screen.deviceDescription.end()) return std::nullopt;
  auto n = it->second.asInteger();
  if (!n || *n < 0 || *n > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<DisplayId>(*n);
}

TraceEvent colorName(const Color& color) {
  if (color == Color::clear()) return "clear";
  if (color == Color::white()) return "white";
  return {color.red, color.green, color.blue, color.alpha};
}

TraceEvent floats(std::uint32_t size, const float* values) {
  TraceEvent array = TraceEvent::array();
  for (std::uint32_t i = 0; i < size; ++i)
    array.push_back(Trace::number(values[i]));
  return array;
}

constexpr double kDefaultScreenWidth = 1920;
constexpr double kDefaultScreenHeight = 1080;

}  // namespace

Screen Screen::make(DisplayId id, std::string name, double maximumPotentialEDR, Rect frame) {
  Screen screen;
  screen.deviceDescription[kScreenNumberKey] = plist::Value(id);
  screen.localizedName = std::move(name);
  screen.maximumPotentialExtendedDynamicRangeColorComponentValue = maximumPotentialEDR;
  screen.frame = frame;
  return screen;
}

int DisplayServices::setTransferByTable(DisplayId display, std::uint32_t tableSize,
                                        const float* red, const float* green, const float* blue) {
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("setTransferByTable");
    event["display"] = display;
    event["table"] = floats(tableSize, red);
    if (!std::equal(red, red + tableSize, green) || !std::equal(red, red + tableSize, blue)) {
      event["green"] = floats(tableSize, green);
      event["blue"] = floats(tableSize, blue);
    }
    Trace::record(event);
  }
  return loadTransferTable(display, tableSize, red, green, blue);
}

void DisplayServices::restoreColorSyncSettings() {
  if (Trace::isEnabled()) Trace::record(Trace::call("restoreColorSyncSettings"));
  restoreAllDisplays();
}

void DisplayServices::showKeeperPanel(const KeeperPanel& panel) {
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("keeperPanel");
    const Rect& r = panel.contentRect;
    event["contentRect"] = {r.x, r.y, r.width, r.height};
    event["styleMask"] = panel.styleMask;
    event["backing"] = panel.backing;
    event["defer"] = panel.deferCreation;
    event["backgroundColor"] = colorName(panel.backgroundColor);
    event["opaque"] = panel.opaque;
    event["ignoresMouseEvents"] = panel.ignoresMouseEvents;
    event["layer"] = {
        {"backgroundColor", colorName(panel.layerBackgroundColor)},
        {"opacity", Trace::number(panel.layerOpacity)},
        {"wantsExtendedDynamicRangeContent", panel.layerWantsExtendedDynamicRangeContent}};
    event["level"] = panel.level;
    event["collectionBehavior"] = panel.collectionBehavior;
    Trace::record(event);
  }
  orderFrontKeeperPanel(panel);
}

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
  const auto id = simulatedId(screen);
  if (id && std::any_of(screens_.begin(), screens_.end(),
                        [&](const Screen& s) { return simulatedId(s) == id; })) {
    return false;
  }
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
  calls_.push_back(
      {Call::Kind::SetTransferByTable, display, std::vector<float>(red, red + tableSize),
       std::vector<float>(green, green + tableSize), std::vector<float>(blue, blue + tableSize)});
  const bool attached = std::any_of(screens_.begin(), screens_.end(),
                                    [&](const Screen& s) { return simulatedId(s) == display; });
  if (!attached || tableSize < 2) return kDisplayIllegalArgument;
  tables_[display] = std::vector<float>(red, red + tableSize);
  return kDisplaySuccess;
}

void SimulatedDisplayServices::restoreAllDisplays() {
  calls_.push_back({Call::Kind::RestoreColorSyncSettings, 0, {}, {}, {}});
  tables_.clear();
}

void SimulatedDisplayServices::orderFrontKeeperPanel(const KeeperPanel& panel) {
  calls_.push_back({Call::Kind::KeeperPanel, 0, {}, {}, {}});
  panels_.push_back(panel);
}

void SimulatedDisplayServices::postScreenParametersChange() {
  if (center_) center_->post(kApplicationDidChangeScreenParametersNotification, sender_);
}

}  // namespace platform
