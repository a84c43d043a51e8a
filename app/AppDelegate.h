// The application delegate: holds all application state and carries every application operation,
// from launch to quit. Everything runs on the main thread.
//
// Launch: the updater starts when the delegate is created; will-finish-launching offers the move
// to an Applications folder; did-finish-launching shows the keeper panel, creates the status item
// and its menu, and schedules the deferred start 0.7 s later, which applies the boost, starts
// observing screen-parameter changes and starts telemetry. Quit restores every display's
// ColorSync settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppServices.h"
#include "app/DisplayItem.h"
#include "app/Settings.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/StatusBar.h"
#include "platform/runtime/Clock.h"

namespace glowmark {

// A screen is XDR-capable when its maximum potential EDR value is at least this.
inline constexpr double kXdrThreshold = 16.0;
// The id of a screen whose device description names none.
inline constexpr platform::DisplayId kFallbackDisplayId = 1;
// Both transfer tables are linear ramps through two entries; the same table serves red, green
// and blue.
inline constexpr std::uint32_t kTransferTableSize = 2;
inline constexpr float kBoostTable[kTransferTableSize] = {0.0f, 1.6f};
inline constexpr float kIdentityTable[kTransferTableSize] = {0.0f, 1.0f};
inline constexpr auto kDeferredStartDelay = std::chrono::milliseconds(700);
// Telemetry's app secret.
inline constexpr char kAppSecret[] = "5c0d9e2a-7b41-4f3e-9a26-0d8e4b17c3f5";
// "Open at Login" needs this system version or later.
inline constexpr platform::OperatingSystemVersion kLoginItemSystemVersion{13, 0, 0};
inline constexpr char kIconMenuImageName[] = "IconMenu";
inline constexpr char kFeedbackURL[] = "mailto:feedback@glowmark.app?subject=Glowmark%20Feedback";
inline constexpr char kWebsiteURL[] = "https://glowmark.app/?ref=appmenu";

class AppDelegate final : public platform::ApplicationDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
 public:
  // The initial state: no status item, nothing enabled, no displays listed, "Open at Login"
  // off; and the update controller with its updater started.
  explicit AppDelegate(AppServices services);
  static std::shared_ptr<AppDelegate> create(AppServices services) {
    return std::make_shared<AppDelegate>(std::move(services));
  }

  // -- Life of the application
  void applicationWillFinishLaunching() override;
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;
  bool applicationSupportsSecureRestorableState() override { return true; }
  // The status item's button action: rebuilds the menu.
  void reloadMenusWithSender();

  // -- Displays and the boost
  // The screen's "NSScreenNumber" when it holds an unsigned 32-bit integer, else display 1.
  static platform::DisplayId displayIdForScreen(const platform::Screen& screen);
  static bool isXdrCapable(const platform::Screen& screen);
  bool isDisplayEnabled(platform::DisplayId id) const;
  // Reloads the enabled ids from user defaults (keeping the list in memory when nothing usable
  // is stored) and lists the XDR-capable screens in system order.
  void reloadDisplayList();
  // Every display back to ColorSync, then the boost table on every enabled id, in order.
  void reapplyBoost();
  // Rebuilds the menu, then gives every screen an explicit table: the boost table to enabled
  // XDR screens, the identity table to all others.
  void screenParametersDidChange();
  // A display switch was flipped: its display joins or leaves the enabled list, the list is
  // stored, and the boost is applied again.
  void toggleStatus(DisplayNSSwitch& sender);

  // -- Status menu
  // Builds the whole menu afresh and installs it on the status item.
  void rebuildMenu();

  // -- Login item, updates, links
  // Flips the item's check mark, stores the choice and (from 13.0 on) registers or unregisters
  // the login item; a refusal is dropped.
  void openAtLoginWithItem(platform::MenuItem& item);
  void sendFeedback();
  void openWebsite();
  void showAbout();

  // -- State
  const std::shared_ptr<platform::StatusItem>& statusItem() const { return statusItem_; }
  const std::shared_ptr<platform::MenuItem>& checkForUpdatesMenuItem() const {
    return checkForUpdatesMenuItem_;
  }
  const std::vector<platform::DisplayId>& enabledDisplayIds() const { return enabledDisplayIds_; }
  bool isOpenAtLogin() const { return isOpenAtLogin_; }
  const std::vector<DisplayItem>& displayList() const { return displayList_; }
  const std::shared_ptr<platform::UpdaterController>& updaterController() const {
    return updaterController_;
  }

 private:
  void startUp();
  void deferredStart();
  void showKeeperPanel();
  void addDisplayRows(platform::Menu& menu);
  void addDisplayRow(platform::DisplayId id, const std::string& name, bool enabled,
                     platform::Menu& menu);
  std::shared_ptr<platform::Menu> makeHelpMenu();
  bool supportsLoginItem() const;
  void openURLString(const std::string& url);
  void loadTable(platform::DisplayId id, const float* table);

  // Offers to move the bundle into an applications folder; may end the process (move/AppMover.h).
  void offerMoveToApplications();
  // Starts the telemetry SDK with the analytics service (AppServices::startTelemetry).
  void startTelemetry(std::string_view appSecret);

  AppServices services_;
  SettingsStore settings_;

  std::shared_ptr<platform::StatusItem> statusItem_;
  std::shared_ptr<platform::MenuItem> checkForUpdatesMenuItem_;
  std::vector<platform::DisplayId> enabledDisplayIds_;
  bool isOpenAtLogin_ = false;
  std::vector<DisplayItem> displayList_;
  std::shared_ptr<platform::UpdaterController> updaterController_;
};

}  // namespace glowmark
