// What the application reaches of the system. `main` wires the Linux and terminal backends; tests
// wire simulated ones. Every member must be set.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/desktop/Alert.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/DisplayServices.h"
#include "platform/desktop/LoginItemService.h"
#include "platform/desktop/StatusBar.h"
#include "platform/desktop/Updater.h"
#include "platform/desktop/Workspace.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/Bundle.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/UserDefaults.h"

namespace glowmark {

struct AppServices {
  // The application owns its delegate, so the delegate only refers to it.
  std::weak_ptr<platform::Application> application;
  // Where the "IconMenu" image comes from.
  std::shared_ptr<platform::Bundle> bundle;
  // The standard user-defaults domain.
  std::shared_ptr<platform::UserDefaults> defaults;
  // Where the screen-parameter notification is posted, by the application as the sender.
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  // What the application's timers run by: the system clock, or a manual one in tests.
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::DisplayServices> displays;
  std::shared_ptr<platform::StatusBar> statusBar;
  std::shared_ptr<platform::Workspace> workspace;
  // Asks the user the move-to-Applications question. The one member that may be null: nobody can
  // be asked (no terminal and no desktop, or `--no-move-prompt`), and the question is skipped.
  std::shared_ptr<platform::AlertPresenter> alerts;
  // Whose executables are running (a copy already running at the move's destination).
  std::shared_ptr<platform::ProcessInfo> processInfo;
  // Starts the telemetry SDK with the app secret and the analytics service. Empty: telemetry
  // stays off (tests that do not look at it).
  std::function<void(std::string_view appSecret)> startTelemetry;
  // Called on the way out, after the displays are restored: stores what telemetry still holds
  // and ends its work within a bounded time. Empty: nothing to stop.
  std::function<void()> stopTelemetry;
  // The login-item service of the application itself.
  std::shared_ptr<platform::LoginItemService> loginItemService;
  // Created, not yet started: the delegate starts it when it is created.
  std::shared_ptr<platform::UpdaterController> updaterController;
  // The system version that version-dependent features are checked against ("Open at Login"
  // needs 13.0). The Linux platform layer offers every service of that level.
  platform::OperatingSystemVersion systemVersion{14, 0, 0};
};

}  // namespace glowmark
