// Start-up and the end of the application.
#include "app/AppDelegate.h"

#include "move/AppMover.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/Trace.h"

namespace glowmark {

// services_ is declared first and so initialised first, which lets settings_ read the user
// defaults from it.
AppDelegate::AppDelegate(AppServices services)
    : services_(std::move(services)),
      settings_(services_.defaults),
      updaterController_(services_.updaterController) {
  updaterController_->startUpdater();
}

void AppDelegate::applicationWillFinishLaunching() {
  // Runs before the status item or menu exist, so a move that ends the process leaves nothing half
  // built.
  offerMoveToApplications();
}

void AppDelegate::applicationDidFinishLaunching() {
  startUp();
}

void AppDelegate::applicationWillTerminate() {
  services_.displays->restoreColorSyncSettings();
  // The displays first: telemetry may wait up to its deadline for a server that does not answer.
  if (services_.stopTelemetry) services_.stopTelemetry();
}

void AppDelegate::reloadMenusWithSender() {
  rebuildMenu();
}

void AppDelegate::startUp() {
  showKeeperPanel();

  statusItem_ = services_.statusBar->statusItem(platform::kVariableStatusItemLength);
  if (auto* button = statusItem_->button()) {
    auto image = platform::Image::named(kIconMenuImageName, *services_.bundle);
    if (image) image->isTemplate = true;
    button->setImage(std::move(image));
    // weak_from_this is empty unless the delegate is already held by a shared pointer, as create()
    // arranges; the action then does nothing, and it never keeps the delegate alive.
    button->setAction("delegate", "reloadMenusWithSender:", [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->reloadMenusWithSender();
    });
    // Both left and right mouse-up send the action, so either button rebuilds the menu.
    button->sendActionOn(platform::kEventMaskLeftMouseUp | platform::kEventMaskRightMouseUp);
  }

  // Built once now, so the menu is in place before the first click.
  rebuildMenu();

  if (platform::Trace::isEnabled()) {
    platform::TraceEvent event = platform::Trace::call("timer");
    // Recorded in seconds: 700 ms becomes 0.7.
    event["interval"] = std::chrono::duration<double>(kDeferredStartDelay).count();
    event["repeats"] = false;
    platform::Trace::record(event);
  }
  // A one-shot timer of the main run loop. The application owns the delegate; a delegate that is
  // gone by then has nothing to start.
  services_.clock->scheduleAfter(platform::DispatchQueue::main(), kDeferredStartDelay,
                                 [weak = weak_from_this()] {
                                   if (auto self = weak.lock()) self->deferredStart();
                                 });
}

void AppDelegate::deferredStart() {
  reapplyBoost();

  if (platform::Trace::isEnabled()) {
    platform::TraceEvent event = platform::Trace::call("observe");
    event["name"] = platform::kApplicationDidChangeScreenParametersNotification;
    event["queue"] = "main";
    platform::Trace::record(event);
  }
  // Observed for the life of the process; the token is not kept.
  services_.notificationCenter->addObserver(
      platform::kApplicationDidChangeScreenParametersNotification,
      services_.application.lock().get(), platform::DispatchQueue::main(),
      [weak = weak_from_this()](const platform::Notification&) {
        if (auto self = weak.lock()) self->screenParametersDidChange();
      });

  startTelemetry(kAppSecret);
}

void AppDelegate::offerMoveToApplications() {
  // Copies only the services the move needs; a null alerts member means the question is skipped.
  MoveServices move;
  move.mainBundle = services_.bundle;
  move.defaults = services_.defaults;
  move.alerts = services_.alerts;
  move.workspace = services_.workspace;
  move.application = services_.application;
  move.processInfo = services_.processInfo;
  glowmark::offerMoveToApplications(move);
}

void AppDelegate::startTelemetry(std::string_view appSecret) {
  if (platform::Trace::isEnabled()) {
    platform::TraceEvent event = platform::Trace::call("startTelemetry");
    event["services"] = nlohmann::json::array({"Analytics"});
    platform::Trace::record(event);
  }
  // An empty function leaves telemetry off; the trace above is recorded either way.
  if (services_.startTelemetry) services_.startTelemetry(appSecret);
}

}  // namespace glowmark
