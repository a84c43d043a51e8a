// The displays: the attached screens, the transfer (gamma) table each display runs with, and the
// keeper panel, a tiny always-visible window whose layer asks for extended-dynamic-range content
// so that the displays keep their EDR headroom open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Geometry.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/PropertyList.h"

namespace platform {

using DisplayId = std::uint32_t;

// The device-description key that holds a screen's display id.
inline constexpr char kScreenNumberKey[] = "NSScreenNumber";

// Posted by the application (as the sender) when screens are attached, detached or rearranged.
inline constexpr char kApplicationDidChangeScreenParametersNotification[] =
    "NSApplicationDidChangeScreenParametersNotification";

// Result codes of the display calls.
inline constexpr int kDisplaySuccess = 0;
inline constexpr int kDisplayFailure = 1000;
inline constexpr int kDisplayIllegalArgument = 1001;

struct Screen {
  // Facts about the device; kScreenNumberKey holds the display id as a number.
  plist::Dictionary deviceDescription;
  std::string localizedName;
  // The largest EDR component value the screen can ever show (1.0 for an SDR screen).
  double maximumPotentialExtendedDynamicRangeColorComponentValue = 1.0;
  Rect frame;

  // A screen whose device description names `id`.
  static Screen make(DisplayId id, std::string name, double maximumPotentialEDR, Rect frame = {});
};

// What the keeper panel is made of. The panel is shown once and stays for the life of the process.
struct KeeperPanel {
  Rect contentRect;
  unsigned styleMask = 0;
  int backing = 0;
  bool deferCreation = false;
  Color backgroundColor;
  bool opaque = true;
  bool ignoresMouseEvents = false;
  // The layer that fills the panel's content view.
  Color layerBackgroundColor;
  float layerOpacity = 1.0f;
  bool layerWantsExtendedDynamicRangeContent = false;
  int level = 0;
  unsigned collectionBehavior = 0;

  friend bool operator==(const KeeperPanel&, const KeeperPanel&) = default;
};

class DisplayServices {
 public:
  virtual ~DisplayServices() = default;

  // The attached screens, in system order.
  virtual std::vector<Screen> screens() const = 0;

  // Loads the linear ramp through the `tableSize` entries of each channel as the display's
  // transfer function. kDisplaySuccess, or an error code (for instance for a display that is not
  // attached).
  int setTransferByTable(DisplayId display, std::uint32_t tableSize, const float* red,
                         const float* green, const float* blue);
  // Returns every display to its normal (ColorSync) transfer function.
  void restoreColorSyncSettings();
  // Creates the panel and orders it to the front, whatever application is active.
  void showKeeperPanel(const KeeperPanel& panel);

 protected:
  virtual int loadTransferTable(DisplayId display, std::uint32_t tableSize, const float* red,
                                const float* green, const float* blue) = 0;
  virtual void restoreAllDisplays() = 0;
  virtual void orderFrontKeeperPanel(const KeeperPanel& panel) = 0;
};

}  // namespace platform
