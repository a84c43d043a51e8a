// The displays of an X server, through its RandR extension.
//
// - Screens are the outputs that drive an active CRTC, on every X screen of the display. The
//   display id is a 32-bit hash of the X screen number, the output name and the monitor's EDID
//   identity (manufacturer, product code, serial), so it stays the same across runs and server
//   restarts; the name is the EDID monitor name, else the output name; the frame is the CRTC's
//   geometry; the headroom comes from the EDID's HDR static metadata.
// - A transfer table is interpolated into the CRTC's gamma ramp. Before a CRTC is first
//   changed, its original ramp is kept in memory and in a file under the state folder, because X
//   keeps a loaded ramp after its client ends. Restoring puts the originals back and removes the
//   file; a file found at start is what a run that did not end cleanly left, and its ramps are
//   put back at once.
// - The keeper panel has no X counterpart (an X server drives its outputs with SDR signals and
//   has no headroom to keep open): it is recorded, and nothing is shown.
//
// Not thread-safe beyond what the interface promises: calls come from the main thread; screen
// changes are watched on a thread of their own, with a connection of their own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/DisplayServices.h"
#include "platform/runtime/NotificationCenter.h"

namespace platform {

struct RandrDisplayOptions {
  // The X display to open; empty for $DISPLAY.
  std::string displayName;
  // Where the original ramps are kept while a ramp of ours is loaded.
  std::filesystem::path stateDirectory;
  // $WAYLAND_DISPLAY of the session. When set, X clients run under XWayland, whose gamma ramps
  // never reach the screen.
  std::string waylandDisplay;
};

class RandrDisplayServices final : public DisplayServices {
 public:
  // Opens the display. Null, with the reason in `why`, when it cannot be opened, lacks RandR 1.2
  // or is XWayland.
  static std::shared_ptr<RandrDisplayServices> open(const RandrDisplayOptions& options,
                                                    std::string* why = nullptr);
  ~RandrDisplayServices() override;

  std::vector<Screen> screens() const override;

  // Watches for RandR screen, CRTC, output and EDID changes from now on; each burst of them posts
  // kApplicationDidChangeScreenParametersNotification to `center`, with `sender` as the object,
  // on the main queue. A second call replaces the centre and sender.
  void setScreenParametersNotification(std::shared_ptr<NotificationCenter> center,
                                       const void* sender);

  const std::vector<KeeperPanel>& keeperPanels() const;
  // The file that holds the original ramps while a ramp of ours is loaded.
  std::filesystem::path savedRampsFile() const;

 protected:
  int loadTransferTable(DisplayId display, std::uint32_t tableSize, const float* red,
                        const float* green, const float* blue) override;
  void restoreAllDisplays() override;
  void orderFrontKeeperPanel(const KeeperPanel& panel) override;

 private:
  struct Impl;
  explicit RandrDisplayServices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
