// A process that makes the move offer for a bundle, answers "Move to Applications Folder" and so
// ends the way the application does: by starting the relaunch script and exiting.
//
//   move_relaunch_helper BUNDLE USER_APPLICATIONS
#include <iostream>

#include "move/AppMover.h"
#include "platform/desktop/AlertSimulated.h"
#include "platform/desktop/WorkspaceSimulated.h"
#include "platform/system/ProcessInfoLinux.h"
#include "platform/system/UserDefaultsInMemory.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: move_relaunch_helper BUNDLE USER_APPLICATIONS\n";
    return 2;
  }
  auto alerts = std::make_shared<platform::SimulatedAlertPresenter>();
  alerts->enqueueAnswer({platform::kAlertFirstButtonReturn});

  glowmark::MoveServices services;
  services.mainBundle = platform::Bundle::atPath(argv[1]);
  services.stringsBundle = services.mainBundle;
  services.defaults = std::make_shared<platform::UserDefaults>(
      std::make_shared<platform::InMemoryUserDefaultsBackend>());
  services.alerts = alerts;
  services.workspace = std::make_shared<platform::SimulatedWorkspace>();
  services.processInfo = std::make_shared<platform::LinuxProcessInfo>();
  services.folders.userApplications = argv[2];
  services.folders.packageFolders.clear();
  services.folders.downloads.clear();
  glowmark::offerMoveToApplications(services);
  // The offer returns only when the bundle did not move.
  return 3;
}
