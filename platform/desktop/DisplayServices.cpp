/*
 * Wraps each display operation in an optional trace record, then hands it to the subclass's
 * protected virtual that does the work. When tracing is off, no event is built and the call goes
 * straight through. The helpers turn colours and float tables into trace values: colours matching
 * a standard one become its name, and any other colour becomes its four components.
 */
#include "platform/desktop/DisplayServices.h"

#include <algorithm>

#include "platform/runtime/Trace.h"

namespace platform {
namespace {

// Naming the two standard colours keeps traces short; any other colour is recorded as red, green,
// blue and alpha, in that order.
TraceEvent colorName(const Color& color) {
  if (color == Color::clear()) return "clear";
  if (color == Color::white()) return "white";
  return {color.red, color.green, color.blue, color.alpha};
}

// Reads exactly `size` values, so the caller must supply at least that many.
TraceEvent floats(std::uint32_t size, const float* values) {
  TraceEvent array = TraceEvent::array();
  for (std::uint32_t i = 0; i < size; ++i)
    array.push_back(Trace::number(values[i]));
  return array;
}

}  // namespace

// The id is kept only in the device description under kScreenNumberKey, which is where a screen's
// display id is looked up.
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
    // Green and blue are recorded only when either one differs from red. For example, a grey ramp
    // with three identical channels appears in the trace as a single "table".
    if (!std::equal(red, red + tableSize, green) || !std::equal(red, red + tableSize, blue)) {
      event["green"] = floats(tableSize, green);
      event["blue"] = floats(tableSize, blue);
    }
    Trace::record(event);
  }
  // The table is loaded whether or not tracing is on, and its result code is passed back
  // unchanged.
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
    // The layer's settings are nested under one key, mirroring the layer that fills the panel's
    // content view.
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

}  // namespace platform
