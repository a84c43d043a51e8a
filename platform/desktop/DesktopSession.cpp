/*
 * Checks the environment and the session bus for a tray host, and brings GTK up on the main run
 * loop. sessionBusConfigured reads only environment variables and the filesystem.
 * trayHostAvailable calls it before touching GLib, so no bus is ever launched, and then asks the
 * bus daemon whether the watcher's name has an owner. startDesktopSession returns early once GLib
 * is attached, so GTK is initialised at most once by a successful call.
 */
#include "platform/desktop/DesktopSession.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "platform/desktop/GLibRunLoop.h"

namespace platform {
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty DBUS_SESSION_BUS_ADDRESS counts as unset, and the check falls through to the socket
  // in the runtime directory.
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error_code overload of is_socket does not throw: a missing or unreadable path simply
  // yields false.
  return runtime && *runtime &&
         std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

namespace {

// Stores the reason only when the caller gave somewhere to put it, and always returns false so
// callers can return its result directly.
bool failWith(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return false;
}

}  // namespace

bool trayHostAvailable(std::string* why) {
  if (!sessionBusConfigured()) return failWith(why, "no session bus");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string reason =
        std::string("cannot reach the session bus: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return failWith(why, reason);
  }
  // NameHasOwner on the bus daemon tells whether any connection holds the watcher's name; the
  // reply must match "(b)", and the call gives up after 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kStatusNotifierWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // The connection is released as soon as the call returns; the reply and any error are already
  // held separately.
  g_object_unref(bus);
  if (!reply) {
    std::string reason = std::string("cannot ask the session bus for a tray host: ") +
                         (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return failWith(why, reason);
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return failWith(why, "no tray host (StatusNotifierWatcher) on the session bus");
  return true;
}

bool startDesktopSession(std::string* why) {
  if (isGLibAttachedToMainRunLoop()) return true;
  // GTK must open its display before GLib's main context is attached, so a session without a
  // display attaches nothing.
  if (!gtk_init_check(nullptr, nullptr)) return failWith(why, "GTK cannot open a display");
  if (!attachGLibToMainRunLoop()) return failWith(why, "GLib's main context is taken");
  return true;
}

}  // namespace platform
