// The simulated displays: screens given by the caller, with every request recorded.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop/DisplayServices.h"

namespace platform {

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
