// Whether this process runs in a desktop session with a tray, and starting GTK in it.
#pragma once

#include <string>

namespace platform {

// The bus name a tray host's StatusNotifierWatcher owns on the session bus.
inline constexpr char kStatusNotifierWatcherName[] = "org.kde.StatusNotifierWatcher";

// True when the environment names a session bus: DBUS_SESSION_BUS_ADDRESS, or the bus socket in
// XDG_RUNTIME_DIR. (Without either, GLib would try to launch one.)
bool sessionBusConfigured();

// True when a session bus is reachable (DBUS_SESSION_BUS_ADDRESS, or the bus socket in
// XDG_RUNTIME_DIR; nothing is launched to get one) and a StatusNotifierWatcher owns its name
// there. Otherwise false, with what is missing in `why`.
bool trayHostAvailable(std::string* why);

// Initialises GTK on its display and attaches GLib's main context to the main run loop
// (GLibRunLoop.h). False, with the reason in `why`, when there is no display GTK can open.
// Idempotent. Main thread.
bool startDesktopSession(std::string* why);

}  // namespace platform
