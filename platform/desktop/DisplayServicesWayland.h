// The displays of a Wayland compositor that offers gamma control (the wlroots family: sway,
// Hyprland, river, labwc, Wayfire and others advertise zwlr_gamma_control_manager_v1).
//
// - Screens are the compositor's wl_output globals. The name is the output's connector name
//   (from xdg-output where the compositor offers it, else wl_output's own name event); the EDID is
//   the one the kernel exposes for that connector (/sys/class/drm/card*-<name>/edid), read with
//   the same parser as on X11, so the display id (a 32-bit hash of the connector name and the
//   monitor's identity) stays the same across runs, and the headroom comes from its HDR metadata
//   (1.0 without).
// - A transfer table is interpolated into a ramp of the output's gamma size (clamped at the top),
//   handed to the compositor in a memory file. An identity table, and restoring, destroy the
//   output's gamma control: the compositor then puts the original ramps back itself, also when
//   Glowmark ends without restoring (a crash leaves nothing boosted behind).
// - A control that reports `failed` (another client holds the output's gamma, or the output has
//   none) is logged once; the screen is then shown with headroom 1.0, so without a switch.
// - Outputs that come and go are seen once the connection is served on the main run loop
//   (`setScreenParametersNotification`); each burst of changes posts the screen-parameters
//   notification, and the application loads its tables again.
// - The keeper panel has no Wayland counterpart here: it is recorded, and nothing is shown.
//
// Calls come from the main thread, which also serves the connection.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/DisplayServices.h"
#include "platform/runtime/NotificationCenter.h"

namespace platform {

struct WaylandDisplayOptions {
  // The compositor's socket; empty for $WAYLAND_DISPLAY (or "wayland-0").
  std::string displayName;
  // Where the kernel lists the connectors with their EDIDs.
  std::filesystem::path drmDirectory = "/sys/class/drm";
};

class WaylandDisplayServices final : public DisplayServices {
 public:
  // Connects. Null, with the reason in `why`, when no compositor answers or it offers no gamma
  // control.
  static std::shared_ptr<WaylandDisplayServices> open(const WaylandDisplayOptions& options,
                                                      std::string* why = nullptr);
  // Destroys every gamma control (the compositor restores the ramps) and disconnects.
  ~WaylandDisplayServices() override;

  std::vector<Screen> screens() const override;

  // Serves the connection on the main run loop from now on; each burst of output changes posts
  // kApplicationDidChangeScreenParametersNotification to `center`, with `sender` as the object.
  void setScreenParametersNotification(std::shared_ptr<NotificationCenter> center,
                                       const void* sender);
  // Reads and handles what the compositor has sent so far, without waiting; true when the
  // outputs changed. The main run loop does this by itself once the connection is served.
  bool dispatchPending();

  const std::vector<KeeperPanel>& keeperPanels() const;

 protected:
  int loadTransferTable(DisplayId display, std::uint32_t tableSize, const float* red,
                        const float* green, const float* blue) override;
  void restoreAllDisplays() override;
  void orderFrontKeeperPanel(const KeeperPanel& panel) override;

 private:
  struct Impl;
  explicit WaylandDisplayServices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
