// Program entry: the X display's screens through RandR (or simulated ones), the front end (the
// desktop's tray and GTK dialogs where a session bus with a tray host is there, the terminal
// otherwise or with --terminal), the desktop workspace, XDG autostart, the user's defaults, the
// secret store and the telemetry SDK, then the application's main loop. Commands also come from
// standard input; SIGINT and SIGTERM quit the normal way.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Beacon/Beacon.h"
#include "BeaconAnalytics/Analytics.h"
#include "app/AppDelegate.h"
#include "app/CommandInterface.h"
#include "app/Options.h"
#include "platform/desktop/AlertGtk.h"
#include "platform/desktop/AlertTerminal.h"
#include "platform/desktop/DesktopSession.h"
#include "platform/desktop/DisplayServicesRandr.h"
#include "platform/desktop/DisplayServicesSimulated.h"
#include "platform/desktop/DisplayServicesWayland.h"
#include "platform/desktop/GLibRunLoop.h"
#include "platform/desktop/LoginItemServiceXdgAutostart.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/desktop/StatusBarTerminal.h"
#include "platform/desktop/StatusBarTray.h"
#include "platform/desktop/UpdaterTerminal.h"
#include "platform/desktop/WorkspaceDesktop.h"
#include "platform/runtime/LineReader.h"
#include "platform/runtime/Trace.h"
#include "platform/runtime/TraceFile.h"
#include "platform/system/KeychainSecretService.h"
#include "platform/system/Paths.h"

namespace {

// How long quitting waits for telemetry sends still on the wire.
constexpr std::chrono::milliseconds kTelemetryShutdownDeadline{2000};

std::string describeScreens(const std::vector<platform::Screen>& screens) {
  std::string text;
  for (const auto& screen : screens) {
    if (!text.empty()) text += ", ";
    text += "display " + std::to_string(glowmark::AppDelegate::displayIdForScreen(screen)) + " \"" +
            screen.localizedName + "\"";
  }
  return text.empty() ? "no screens" : text;
}

// On a Wayland session, the compositor's outputs when it offers gamma control (XWayland never
// shows an X client's ramps); else the X display's screens when $DISPLAY reaches an X server with
// RandR; the simulated ones otherwise or when asked.
std::shared_ptr<platform::DisplayServices> chooseDisplays(
    const glowmark::Options& options, const platform::Bundle& bundle,
    const std::shared_ptr<platform::NotificationCenter>& center, const void* sender) {
  if (!options.simulate) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string why;
    if (wayland && *wayland) {
      if (auto compositor = platform::WaylandDisplayServices::open({}, &why)) {
        compositor->setScreenParametersNotification(center, sender);
        return compositor;
      }
    } else {
      platform::RandrDisplayOptions randrOptions;
      randrOptions.stateDirectory = platform::xdgStateHome() / bundle.bundleIdentifier();
      if (auto randr = platform::RandrDisplayServices::open(randrOptions, &why)) {
        randr->setScreenParametersNotification(center, sender);
        return randr;
      }
    }
    std::cerr << "glowmark: " << why << "; using simulated displays instead (no real display is "
              << "changed)." << std::endl;
  }
  auto simulated = std::make_shared<platform::SimulatedDisplayServices>(options.screens);
  simulated->setScreenParametersNotification(center, sender);
  return simulated;
}

// The desktop front end when it can be had and is not refused; otherwise the terminal one, with
// the reason in `why` (empty with --terminal).
bool chooseDesktopFrontEnd(const glowmark::Options& options, std::string* why) {
  if (options.terminal) return false;
  return platform::trayHostAvailable(why) && platform::startDesktopSession(why);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto options = glowmark::parseOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) {
    std::cerr << "glowmark: " << error << "\n" << glowmark::kUsage;
    return 2;
  }
  if (!glowmark::applyLogUrlVariable(*options, std::getenv(glowmark::kLogUrlVariable), &error)) {
    std::cerr << "glowmark: " << error << "\n";
    return 2;
  }
  if (options->showHelp) {
    std::cout << glowmark::kUsage;
    return 0;
  }
  if (options->tracePath) {
    auto sink = platform::FileTraceSink::open(*options->tracePath, &error);
    if (!sink) {
      std::cerr << "glowmark: cannot write the trace " << *options->tracePath << ": " << error
                << "\n";
      return 1;
    }
    platform::Trace::setSink(std::move(sink));
  }

  // One Glowmark at a time: a later start asks the running one to show itself and ends before
  // it touches any display.
  auto showHandler = std::make_shared<std::function<void()>>();
  platform::SingleInstance::Outcome instanceOutcome;
  std::string instanceNote;
  platform::SingleInstance::Options instanceOptions;
  instanceOptions.name = "com.glowmark.Glowmark";
  instanceOptions.objectPath = "/com/glowmark/Glowmark";
  const auto instance = platform::SingleInstance::claim(
      instanceOptions,
      [showHandler] {
        if (*showHandler) (*showHandler)();
      },
      &instanceOutcome, &instanceNote);
  if (instanceOutcome == platform::SingleInstance::Outcome::AnotherRuns) {
    std::cerr << "glowmark: Glowmark is already running (" << instanceNote
              << "); it was asked to show itself." << std::endl;
    return 0;
  }
  if (instanceOutcome == platform::SingleInstance::Outcome::Unchecked) {
    std::cerr << "glowmark: cannot tell whether Glowmark already runs: " << instanceNote << "."
              << std::endl;
  }

  auto application = platform::Application::shared();
  auto bundle = platform::Bundle::main();
  auto center = platform::NotificationCenter::defaultCenter();
  auto displays = chooseDisplays(*options, *bundle, center, application.get());

  glowmark::AppServices services;
  services.application = application;
  services.bundle = bundle;
  services.defaults = platform::UserDefaults::standard();
  services.notificationCenter = center;
  services.clock = platform::Clock::shared();
  services.displays = displays;
  std::string terminalWhy;
  const bool desktop = chooseDesktopFrontEnd(*options, &terminalWhy);
  // Links go to the desktop's handlers (xdg-open where GIO finds none); secrets to the Secret
  // Service where one runs unlocked, else to the file store.
  platform::Workspace::setShared(std::make_shared<platform::DesktopWorkspace>());
  platform::Keychain::setShared(std::make_shared<platform::PreferredKeychain>());
  if (desktop) {
    services.statusBar = std::make_shared<platform::TrayStatusBar>("glowmark", "Glowmark");
  } else {
    services.statusBar = std::make_shared<platform::TerminalStatusBar>(std::cout);
  }
  services.workspace = platform::Workspace::shared();
  // The move question is a dialog on the desktop, else asked on the terminal; without either (a
  // service manager, a pipe) nobody could answer it, and it is skipped rather than left waiting.
  if (options->offerMove && desktop) {
    services.alerts = std::make_shared<platform::GtkAlertPresenter>();
  } else if (options->offerMove && ::isatty(STDIN_FILENO)) {
    services.alerts = std::make_shared<platform::TerminalAlertPresenter>(STDIN_FILENO, std::cout);
  }
  services.processInfo = platform::ProcessInfo::shared();
  services.loginItemService = platform::XdgAutostartLoginItemService::forBundle(*bundle);
  services.updaterController = std::make_shared<platform::TerminalUpdaterController>(
      std::cout, "Glowmark", bundle->shortVersionString());
  services.systemVersion = options->systemVersion;
  services.startTelemetry = [logUrl = options->logUrl,
                             telemetryLog = options->telemetryLog](std::string_view appSecret) {
    if (telemetryLog) {
      beacon::Beacon::setLogLevel(beacon::LogLevel::Verbose);
      beacon::Beacon::setLogHandler([](const beacon::MessageProvider& message,
                                       beacon::LogLevel level, std::string_view tag,
                                       std::string_view, std::string_view, std::uint32_t) {
        std::cerr << "[" << tag << "] " << beacon::Logger::levelName(level) << ": " << message()
                  << std::endl;
      });
    }
    if (logUrl) beacon::Beacon::setLogUrl(*logUrl);
    beacon::Beacon::start(std::string(appSecret), {beacon::Analytics::serviceClass()});
  };
  // Quit, SIGTERM and SIGINT all end here: the logs tracked so far are stored, and sends still on
  // the wire get two seconds before they are cancelled (their logs go with the next start).
  services.stopTelemetry = [] { beacon::Beacon::shutdown(kTelemetryShutdownDeadline); };

  auto delegate = glowmark::AppDelegate::create(std::move(services));
  application->setDelegate(delegate);
  // The Show method is served by GLib's main context, which the desktop front end attached
  // already; the terminal one attaches it for this.
  if (instance && instance->usesBus()) platform::attachGLibToMainRunLoop();
  *showHandler = [weak = std::weak_ptr<glowmark::AppDelegate>(delegate)] {
    auto self = weak.lock();
    if (!self) return;
    std::cout << "Another start of Glowmark found this one running." << std::endl;
    // The status item is clicked: the terminal draws the menu, the tray rebuilds it.
    if (auto item = self->statusItem()) item->performClick();
  };

  std::cout << "Glowmark is running with " << describeScreens(displays->screens()) << ".\n";
  if (desktop) {
    std::cout << "The status menu is on the desktop's tray; commands are read here too (\"help\" "
              << "lists them); Ctrl-C quits." << std::endl;
  } else {
    if (!terminalWhy.empty()) {
      std::cout << "The status menu is drawn here: " << terminalWhy << ".\n";
    }
    std::cout
        << "Type \"menu\" to open the status menu and \"help\" for all commands; Ctrl-C quits."
        << std::endl;
  }

  // Reading commands starts once launching has finished: until then standard input belongs to
  // the move-to-Applications question (which serves the main queue while it waits).
  glowmark::CommandInterface commands(delegate, displays, std::cout);
  application->addLaunchCompletionHandler([&commands] {
    platform::LineReader::start(
        STDIN_FILENO, platform::DispatchQueue::main(),
        [&commands](const std::string& line) { commands.handleLine(line); },
        [] { std::cerr << "glowmark: end of input; still running (Ctrl-C quits)" << std::endl; });
  });

  return application->run();
}
