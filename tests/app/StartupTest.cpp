// Start-up order, the deferred start and the end of the application.
#include <csignal>

#include "app/AppDelegate.h"
#include "platform/runtime/ClockSystem.h"
#include "platform/runtime/Dispatch.h"
#include "tests/app/AppTestSupport.h"

namespace glowmark::apptest {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST_F(AppTest, StartUpRunsItsStepsInOrderAndDefersTheBoostByOneTimer) {
  storeEnabledIds({1});
  makeDelegate();
  // Creating the delegate already starts the updater, before any launch callback.
  EXPECT_EQ(trace->calls(), Strings{"updater.start"});
  EXPECT_TRUE(updater->isUpdaterStarted());
  EXPECT_TRUE(delegate->applicationSupportsSecureRestorableState());

  delegate->applicationWillFinishLaunching();
  // applicationWillFinishLaunching adds no trace entry, so the count stays at the updater's one.
  EXPECT_EQ(trace->calls().size(), 1u) << "the move prompt makes no platform call yet";

  delegate->applicationDidFinishLaunching();
  // applicationDidFinishLaunching builds the keeper panel and the status item with its button and
  // menu. It then schedules the deferred start as one non-repeating timer.
  EXPECT_EQ(trace->calls(), (Strings{"updater.start", "keeperPanel", "statusItem", "button.image",
                                     "button.action", "button.sendActionOn", "menu", "timer"}));
  EXPECT_EQ(events("statusItem")[0]["length"], -1.0);
  EXPECT_EQ(events("timer")[0]["interval"], 0.7);
  EXPECT_EQ(events("timer")[0]["repeats"], false);
  ASSERT_EQ(clock->pendingCount(), 1u);
  // The single pending timer is due exactly kDeferredStartDelay after now, matching the 0.7 s
  // interval traced for it.
  EXPECT_EQ(clock->nextDue(), clock->now() + kDeferredStartDelay);

  const auto* button = delegate->statusItem()->button();
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->image());
  EXPECT_EQ(button->image()->name, "IconMenu");
  EXPECT_TRUE(button->image()->isTemplate);
  EXPECT_EQ(button->action(), "reloadMenusWithSender:");
  EXPECT_EQ(button->actionMask(), 20u);

  // Nothing touches the tables before the timer fires.
  EXPECT_EQ(displayCalls(), Strings{"keeperPanel"});

  trace->clear();
  displays->clearCalls();
  // Not a millisecond early.
  ASSERT_EQ(advanceClock(kDeferredStartDelay - 1ms), 0u);
  EXPECT_TRUE(trace->calls().empty());
  ASSERT_EQ(advanceClock(1ms), 1u);
  // The deferred start restores ColorSync first, then sets the table, subscribes to screen changes
  // and starts telemetry with the app secret.
  EXPECT_EQ(trace->calls(), (Strings{"restoreColorSyncSettings", "setTransferByTable", "observe",
                                     "startTelemetry"}));
  EXPECT_EQ(events("startTelemetry")[0]["services"], nlohmann::json::array({"Analytics"}));
  EXPECT_EQ(telemetryStarts, std::vector<std::string>{kAppSecret});
  EXPECT_EQ(events("observe")[0]["name"], "NSApplicationDidChangeScreenParametersNotification");
  EXPECT_EQ(center->observerCount(), 1u);
  // With id 1 stored, display 1 is restored and then boosted.
  EXPECT_EQ(displayCalls(), (Strings{"restore", "boost 1"}));
}

TEST_F(AppTest, KeeperPanelIsATinyClearEdrPanelAboveTheMenuBar) {
  launch();
  ASSERT_EQ(displays->keeperPanels().size(), 1u);
  const auto& panel = displays->keeperPanels()[0];
  EXPECT_EQ(panel.contentRect, (platform::Rect{0, 0, 1, 1}));
  EXPECT_EQ(panel.styleMask, 128u);
  EXPECT_EQ(panel.backing, 2);
  EXPECT_TRUE(panel.deferCreation);
  EXPECT_EQ(panel.backgroundColor, platform::Color::clear());
  EXPECT_FALSE(panel.opaque);
  EXPECT_TRUE(panel.ignoresMouseEvents);
  EXPECT_EQ(panel.layerBackgroundColor, platform::Color::white());
  EXPECT_EQ(panel.layerOpacity, 0.003f);
  EXPECT_TRUE(panel.layerWantsExtendedDynamicRangeContent);
  EXPECT_EQ(panel.level, 24);
  EXPECT_EQ(panel.collectionBehavior, 257u);
}

TEST_F(AppTest, QuittingBeforeTheDeferredStartRestoresColorSyncAndStartsNothing) {
  storeEnabledIds({1});
  launch();
  trace->clear();
  displays->clearCalls();

  application->terminate();
  // Quitting with the timer still pending ends with terminate and the ColorSync restore. The
  // checks below show no observer, no table and no telemetry start.
  EXPECT_EQ(trace->calls(), (Strings{"terminate", "restoreColorSyncSettings"}));
  EXPECT_EQ(displayCalls(), Strings{"restore"});
  EXPECT_EQ(center->observerCount(), 0u);
  EXPECT_TRUE(events("setTransferByTable").empty());
  EXPECT_TRUE(telemetryStarts.empty());
}

TEST_F(AppTest, QuitAfterTheBoostRestoresEveryDisplay) {
  storeEnabledIds({1});
  launchAndStart();
  EXPECT_TRUE(displays->currentTable(1));

  auto quit = menu().itemWithTitle("Quit");
  ASSERT_TRUE(quit);
  quit->performAction();
  EXPECT_TRUE(application->isTerminated());
  EXPECT_FALSE(displays->currentTable(1));
  // On the Quit path the ColorSync restore is the last platform call, and the table of display 1
  // is cleared.
  EXPECT_EQ(trace->calls().back(), "restoreColorSyncSettings");
  // Nothing is written at quit.
  EXPECT_TRUE(events("defaults.set").empty());
}

TEST_F(AppTest, TheDeferredStartRunsOnceSoEachScreenChangeIsHandledOnce) {
  launchAndStart();
  // A second full delay fires no timer, because the deferred start was scheduled not to repeat.
  EXPECT_EQ(advanceClock(kDeferredStartDelay), 0u);
  trace->clear();

  displays->attach(Screen::make(3, "Studio", 16.0));
  // Attaching a screen rebuilds the menu once, as only the single observer reacts.
  EXPECT_EQ(events("menu").size(), 1u);
  EXPECT_EQ(center->observerCount(), 1u);

  // Only the application's own notification counts.
  int otherSender = 0;
  // The same notification posted by another sender object leaves the menu count unchanged.
  center->post(platform::kApplicationDidChangeScreenParametersNotification, &otherSender);
  EXPECT_EQ(events("menu").size(), 1u);
}

TEST_F(AppTest, AStatusItemWithoutAButtonStillGetsItsMenu) {
  statusBar->setMakesButtons(false);
  launch();
  EXPECT_EQ(delegate->statusItem()->button(), nullptr);
  ASSERT_TRUE(delegate->statusItem()->menu());
  EXPECT_TRUE(events("button.image").empty());
  // The deferred start is still scheduled when the status item has no button.
  EXPECT_EQ(clock->pendingCount(), 1u);
}

TEST_F(AppTest, AMissingIconLeavesTheButtonWithoutImage) {
  std::filesystem::remove(bundleDir.path() / "Contents/Resources/IconMenu.svg");
  launch();
  const auto* button = delegate->statusItem()->button();
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->image());
  EXPECT_EQ(button->action(), "reloadMenusWithSender:");
  // The button.image event is still traced, only without a name field.
  EXPECT_FALSE(events("button.image")[0].contains("name"));
}

TEST_F(AppTest, TheButtonActionRebuildsTheMenuBeforeItOpens) {
  launch();
  // Storing id 1 after launch shows that the click rebuilds the menu from the stored ids before
  // the status bar opens it.
  storeEnabledIds({1});
  delegate->statusItem()->performClick();
  ASSERT_EQ(statusBar->openedMenus().size(), 1u);
  EXPECT_EQ(statusBar->openedMenus()[0], delegate->statusItem()->menu());
  EXPECT_EQ(displaySwitch(1)->state, platform::kControlStateOn);
  // A right click sends the action too.
  EXPECT_TRUE(delegate->statusItem()->button()->performClick(platform::kEventMaskRightMouseUp));
  // Three menu builds: the launch, the left click and the right click.
  EXPECT_EQ(events("menu").size(), 3u);
}

// The real scheduler: the deferred start runs on the main run loop, not before 0.7 s.
TEST_F(AppTest, TheRunLoopTimerRunsTheDeferredStartAfterSevenTenthsOfASecond) {
  auto services = makeServices(platform::SimulatedDisplayServices::defaultScreens());
  // The system clock replaces the simulated one before the delegate is created, so the timer goes
  // on the real main run loop.
  services.clock = std::make_shared<platform::SystemClock>();
  delegate = AppDelegate::create(std::move(services));

  const auto launched = std::chrono::steady_clock::now();
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(center->observerCount(), 0u);
  // Runs the main run loop until the deferred start adds its observer, giving up after 5 s.
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return center->observerCount() == 1; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - launched, kDeferredStartDelay);
}

// The program's main loop: SIGINT and SIGTERM end it through the normal termination path.
TEST_F(AppTest, SignalsQuitThroughTheNormalTerminationPath) {
  for (int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalNumber);
    // A fresh shared application each round, since the previous round left it terminated.
    platform::Application::resetShared();
    application = platform::Application::shared();
    storeEnabledIds({1});
    makeDelegate();
    trace->clear();

    // Queued on the main queue so the signal is raised only once application->run() is processing
    // that queue.
    platform::DispatchQueue::main()->async([signalNumber] { std::raise(signalNumber); });
    // Should the signal go astray, the test fails instead of hanging.
    auto guard = platform::DispatchTimer::create(platform::DispatchQueue::main(),
                                                 [] { platform::RunLoop::main().stop(); });
    guard->scheduleAfter(10s);
    EXPECT_EQ(application->run(), 0);
    guard->cancel();

    EXPECT_TRUE(application->isTerminated());
    const auto calls = trace->calls();
    ASSERT_GE(calls.size(), 2u);
    // terminate comes just before the ColorSync restore, the same order as a Quit from the menu.
    EXPECT_EQ(calls[calls.size() - 2], "terminate");
    EXPECT_EQ(calls.back(), "restoreColorSyncSettings");
    EXPECT_FALSE(displays->currentTable(1));
  }
  // Reset at the end so later tests start from a shared application that has not been terminated.
  platform::Application::resetShared();
}

}  // namespace
}  // namespace glowmark::apptest
