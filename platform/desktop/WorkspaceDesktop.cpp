/*
 * Desktop workspace: a URL goes first to GIO's default handler for its scheme and falls back to
 * LinuxWorkspace's xdg-open path when GIO fails. The About panel is a GTK dialog when a default
 * display exists, and otherwise the text that LinuxWorkspace prints.
 */
#include "platform/desktop/WorkspaceDesktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/runtime/Diagnostics.h"
#include "platform/system/Bundle.h"

namespace platform {

bool DesktopWorkspace::open(const std::string& url) {
  if (url.empty()) return false;
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return true;
  reportDiagnostic(DiagnosticLevel::Info, "no desktop handler opened " + url + " (" +
                                              (error ? error->message : "unknown error") +
                                              "); trying xdg-open");
  // The GError is freed only after its message has been copied into the diagnostic string.
  if (error) g_error_free(error);
  return LinuxWorkspace::open(url);
}

void DesktopWorkspace::showAboutPanel() {
  if (!gdk_display_get_default()) {
    LinuxWorkspace::showAboutPanel();
    return;
  }
  auto bundle = Bundle::main();
  std::string name;
  if (auto value = bundle->objectForInfoDictionaryKey("CFBundleName"); value && value->asString()) {
    name = *value->asString();
  }
  // Falls back to the executable's file name when the bundle has no non-empty CFBundleName string.
  if (name.empty()) name = bundle->executablePath().filename().string();
  const std::string version =
      "Version " + bundle->shortVersionString() + " (" + bundle->bundleVersion() + ")";
  // GTK keeps one about dialog per parent and brings it to the front when shown again.
  gtk_show_about_dialog(nullptr, "program-name", name.c_str(), "version", version.c_str(), "title",
                        ("About " + name).c_str(), nullptr);
}

}  // namespace platform
