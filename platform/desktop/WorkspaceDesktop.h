// The desktop workspace through GIO and GTK.
#pragma once

#include <string>

#include "platform/desktop/WorkspaceLinux.h"

namespace platform {

// Opens URLs with the desktop's default handler for their scheme (GIO's
// g_app_info_launch_default_for_uri, which reads the XDG mime associations); where GIO finds no
// handler or the launch fails, falls back to the Linux workspace (xdg-open, then printing the
// address). The About panel is a GTK about dialog once GTK has a display, printed otherwise.
class DesktopWorkspace final : public LinuxWorkspace {
 protected:
  bool open(const std::string& url) override;
  void showAboutPanel() override;
};

}  // namespace platform
