// The desktop workspace on Linux: URLs go to xdg-open.
#pragma once

#include <string>

#include "platform/desktop/Workspace.h"

namespace platform {

// Opens URLs with xdg-open when it is installed; otherwise, or when it fails, prints them to
// standard output so that a person at the terminal can follow them. The About panel is printed
// there too. The application counts as active once activated.
class LinuxWorkspace : public Workspace {
 protected:
  bool open(const std::string& url) override;
  void activate(bool ignoringOtherApps) override;
  void showAboutPanel() override;
};

}  // namespace platform
