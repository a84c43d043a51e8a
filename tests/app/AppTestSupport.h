// A Glowmark application on simulated backends, with the trace recorded in memory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "platform/desktop/AlertSimulated.h"
#include "platform/desktop/DisplayServicesSimulated.h"
#include "platform/desktop/LoginItemServiceSimulated.h"
#include "platform/desktop/StatusBarSimulated.h"
#include "platform/desktop/UpdaterSimulated.h"
#include "platform/desktop/WorkspaceSimulated.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/ClockManual.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/Trace.h"
#include "platform/runtime/TraceMemory.h"
#include "platform/system/ProcessInfoSimulated.h"
#include "platform/system/UserDefaultsInMemory.h"
#include "support/TempHome.h"

namespace glowmark::apptest {

using platform::DisplayId;
using platform::Screen;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace = std::make_shared<platform::MemoryTraceSink>();
    platform::Trace::setSink(trace);
    application = std::make_shared<platform::Application>();
    defaultsBackend = std::make_shared<platform::InMemoryUserDefaultsBackend>();
    defaults = std::make_shared<platform::UserDefaults>(defaultsBackend);
    center = std::make_shared<platform::NotificationCenter>();
    clock = std::make_shared<platform::ManualClock>();
    statusBar = std::make_shared<platform::SimulatedStatusBar>();
    workspace = std::make_shared<platform::SimulatedWorkspace>();
    loginItems = std::make_shared<platform::SimulatedLoginItemService>();
    updater = std::make_shared<platform::SimulatedUpdaterController>();
    std::filesystem::create_directories(bundleDir.path() / "Contents/Resources");
    std::ofstream(bundleDir.path() / "Contents/Resources/IconMenu.svg") << "<svg/>";
    bundle = platform::Bundle::inMemory({}, bundleDir.path());
  }

  void TearDown() override { platform::Trace::setSink(nullptr); }

  // Moves the application's clock and runs what became due on the main queue. Answers how many
  // timers came due.
  std::size_t advanceClock(platform::Duration by) {
    const std::size_t waiting = clock->pendingCount();
    clock->advance(by);
    const std::size_t due = waiting - clock->pendingCount();
    platform::RunLoop::main().runPending();
    return due;
  }

  // The simulated services, with new displays over `screens`.
  AppServices makeServices(std::vector<Screen> screens) {
    displays = std::make_shared<platform::SimulatedDisplayServices>(std::move(screens));
    displays->setScreenParametersNotification(center, application.get());
    AppServices services;
    services.application = application;
    services.bundle = bundle;
    services.defaults = defaults;
    services.notificationCenter = center;
    services.clock = clock;
    services.displays = displays;
    services.statusBar = statusBar;
    services.workspace = workspace;
    services.alerts = alerts;
    services.processInfo = processInfo;
    services.loginItemService = loginItems;
    services.updaterController = updater;
    services.systemVersion = systemVersion;
    services.startTelemetry = [this](std::string_view appSecret) {
      telemetryStarts.emplace_back(appSecret);
    };
    return services;
  }

  // The delegate over the simulated screens (by default display 1 "Virtual XDR Display", 16.0,
  // and display 2 "Virtual SDR Display", 1.0), installed as the application's delegate.
  std::shared_ptr<AppDelegate> makeDelegate(
      std::vector<Screen> screens = platform::SimulatedDisplayServices::defaultScreens()) {
    delegate = AppDelegate::create(makeServices(std::move(screens)));
    application->setDelegate(delegate);
    return delegate;
  }

  // Will- and did-finish-launching, as the application's main loop runs them.
  void launch(std::vector<Screen> screens = platform::SimulatedDisplayServices::defaultScreens()) {
    makeDelegate(std::move(screens));
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
  }

  // Launch, then the 0.7 s timer fires.
  void launchAndStart(
      std::vector<Screen> screens = platform::SimulatedDisplayServices::defaultScreens()) {
    launch(std::move(screens));
    ASSERT_EQ(advanceClock(kDeferredStartDelay), 1u);
  }

  void storeEnabledIds(const platform::plist::Array& ids) {
    defaults->setObject(platform::plist::Value(ids), kEnabledDisplayIdsKey);
  }

  const platform::Menu& menu() const { return *delegate->statusItem()->menu(); }

  // The switch of display `id` in the current menu, or null.
  std::shared_ptr<DisplayNSSwitch> displaySwitch(DisplayId id) const {
    for (const auto& item : menu().items) {
      if (!item->view) continue;
      auto control = std::dynamic_pointer_cast<DisplayNSSwitch>(item->view->control);
      if (control && control->displayId == id) return control;
    }
    return nullptr;
  }

  // The simulated display calls since the last `clearCalls`, one short text each:
  // "restore", "boost 3", "identity 2" (or "table 4 [..]" for anything else).
  std::vector<std::string> displayCalls() const {
    std::vector<std::string> out;
    for (const auto& call : displays->calls()) {
      using Kind = platform::SimulatedDisplayServices::Call::Kind;
      if (call.kind == Kind::RestoreColorSyncSettings) {
        out.push_back("restore");
      } else if (call.kind == Kind::KeeperPanel) {
        out.push_back("keeperPanel");
      } else {
        EXPECT_EQ(call.red, call.green);
        EXPECT_EQ(call.red, call.blue);
        const std::string id = std::to_string(call.display);
        if (call.red == std::vector<float>{0.0f, 1.6f}) {
          out.push_back("boost " + id);
        } else if (call.red == std::vector<float>{0.0f, 1.0f}) {
          out.push_back("identity " + id);
        } else {
          out.push_back("table " + id);
        }
      }
    }
    return out;
  }

  // The trace events named `call`.
  std::vector<platform::TraceEvent> events(const std::string& call) const {
    std::vector<platform::TraceEvent> out;
    for (const auto& e : trace->events()) {
      if (e["call"] == call) out.push_back(e);
    }
    return out;
  }

  ::testsupport::TempDir bundleDir;
  std::shared_ptr<platform::MemoryTraceSink> trace;
  std::shared_ptr<platform::Application> application;
  std::shared_ptr<platform::InMemoryUserDefaultsBackend> defaultsBackend;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::NotificationCenter> center;
  std::shared_ptr<platform::ManualClock> clock;
  // The app secrets the telemetry start was called with.
  std::vector<std::string> telemetryStarts;
  std::shared_ptr<platform::SimulatedStatusBar> statusBar;
  std::shared_ptr<platform::SimulatedWorkspace> workspace;
  // Null unless a test sets one: the move question is then skipped, as without a terminal.
  std::shared_ptr<platform::SimulatedAlertPresenter> alerts;
  std::shared_ptr<platform::SimulatedProcessInfo> processInfo =
      std::make_shared<platform::SimulatedProcessInfo>();
  std::shared_ptr<platform::SimulatedLoginItemService> loginItems;
  std::shared_ptr<platform::SimulatedUpdaterController> updater;
  std::shared_ptr<platform::Bundle> bundle;
  platform::OperatingSystemVersion systemVersion{14, 0, 0};
  std::shared_ptr<platform::SimulatedDisplayServices> displays;
  std::shared_ptr<AppDelegate> delegate;
};

// The rows of a menu, one short text each: "[XDR Always On]" for a label row, "[Name: 1 on]"
// for a display row, "---" for a separator, and titles with "✓" when checked, "⌘q" for a key
// equivalent and "▸" before a submenu's rows.
inline std::vector<std::string> menuRows(const platform::Menu& menu) {
  std::vector<std::string> rows;
  for (const auto& item : menu.items) {
    if (item->isSeparatorItem) {
      rows.push_back("---");
    } else if (item->view) {
      std::string row = "[" + (item->view->label ? item->view->label->stringValue : "");
      if (auto control = std::dynamic_pointer_cast<DisplayNSSwitch>(item->view->control)) {
        row += ": " + (control->displayId ? std::to_string(*control->displayId) : "-") +
               (control->state == platform::kControlStateOff ? " off" : " on");
      }
      rows.push_back(row + "]");
    } else {
      std::string row = item->title;
      if (item->state == platform::kControlStateOn) row += " ✓";
      if (!item->keyEquivalent.empty()) row += " ⌘" + item->keyEquivalent;
      if (item->submenu) row += " ▸";
      rows.push_back(row);
    }
  }
  return rows;
}

}  // namespace glowmark::apptest
