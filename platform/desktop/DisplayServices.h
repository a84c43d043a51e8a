// The displays: the attached screens, the transfer (gamma) table each display runs with, and the
// keeper panel, a tiny always-visible window whose layer asks for extended-dynamic-range content
// so that the displays keep their EDR headroom open.
#pragma once

#include <cstdint>
#include <map>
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

// Screens given by the caller. Every request is recorded, and each display's current table is
// kept so that one can tell which displays run boosted, with an explicit table or normally.
class SimulatedDisplayServices final : public DisplayServices {
 public:
  struct Call {
    enum class Kind { SetTransferByTable, RestoreColorSyncSettings, KeeperPanel };
    Kind kind;
    DisplayId display = 0;
    std::vector<float> red, green, blue;

    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit SimulatedDisplayServices(std::vector<Screen> screens = defaultScreens());

  // Display 1 "Virtual XDR Display" (16.0) and display 2 "Virtual SDR Display" (1.0).
  static std::vector<Screen> defaultScreens();

  std::vector<Screen> screens() const override;

  // Screen-parameter changes are posted to `center` with `sender` as the object.
  void setScreenParametersNotification(std::shared_ptr<NotificationCenter> center,
                                       const void* sender);
  // Attaches a screen (placed right of the others when it has no frame) and posts the change.
  // False when a screen with that display id is attached already.
  bool attach(Screen screen);
  // Detaches the screen with that display id and posts the change. False when there is none.
  bool detach(DisplayId display);

  const std::vector<Call>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }
  // The red table an attached display runs with; nullopt while it has its ColorSync settings.
  std::optional<std::vector<float>> currentTable(DisplayId display) const;
  const std::vector<KeeperPanel>& keeperPanels() const { return panels_; }

 protected:
  int loadTransferTable(DisplayId display, std::uint32_t tableSize, const float* red,
                        const float* green, const float* blue) override;
  void restoreAllDisplays() override;
  void orderFrontKeeperPanel(const KeeperPanel& panel) override;

 private:
  void postScreenParametersChange();

  std::vector<Screen> screens_;
  std::vector<Call> calls_;
  std::map<DisplayId, std::vector<float>> tables_;
  std::vector<KeeperPanel> panels_;
  std::shared_ptr<NotificationCenter> center_;
  const void* sender_ = nullptr;
};

}  // namespace platform
