/*
 * Makes this process the only running instance, or asks the running one to show itself. It first
 * tries a well-known name on the session bus: the Show method is registered before the name is
 * requested, and when another process owns the name, Show is called on it. Without a bus
 * connection, it falls back to an exclusive flock on a lock file holding the process id, and pokes
 * the holder with SIGUSR1. Both paths retry at a fixed pause until one deadline set at the start.
 * The SingleInstance object keeps the registration, bus connection and lock descriptor, and its
 * destructor gives them up.
 */
#include "platform/desktop/SingleInstance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/desktop/DesktopSession.h"
#include "platform/runtime/Dispatch.h"
#include "platform/system/Paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kRetryPause = std::chrono::milliseconds(100);

void onShowCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                GDBusMethodInvocation* invocation, gpointer data) {
  // `data` is the heap copy of onShow made at registration, which stays alive until the object is
  // unregistered. The copy queued on the main queue is separate from it.
  const auto& onShow = *static_cast<std::function<void()>*>(data);
  if (onShow) DispatchQueue::main()->async(onShow);
  // The caller gets its empty reply right away, before onShow runs on the main queue.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Takes ownership of `error`: the message is copied before the error is freed.
std::string errorText(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Whether process `pid` has the file at `path` open: only the holder of the lock does, so that a
// process id left in the file by an instance that ended never reaches another process.
bool processHoldsFile(pid_t pid, const fs::path& path) {
  std::error_code ec;
  // Resolves links so the path compares equal to the targets of the /proc fd links. A missing file
  // gives false.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  // An unreadable or missing /proc/<pid>/fd (a process that has gone, or is not ours) ends the
  // loop with false.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    if (fs::read_symlink(it->path(), linkError) == target) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const Options& options,
                                                      std::function<void()> onShow,
                                                      Outcome* outcome, std::string* note) {
  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance);
  instance->name_ = options.name;
  // Time spent connecting to the bus counts against the same deadline as the retries.
  const auto deadline = SteadyClock::now() + options.handOverWait;
  *outcome = Outcome::Unchecked;

  GDBusConnection* bus = nullptr;
  if (options.useBus && sessionBusConfigured()) {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A failed connection is only noted, and claiming continues with the lock file.
    if (!bus) *note = "no session bus (" + errorText(error) + ")";
  }
  if (bus) {
    const std::string xml =
        "<node><interface name='" + options.name + "'><method name='Show'/></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {onShowCall, nullptr, nullptr, {}};
    // Served before the name is taken, so that whoever finds the name finds the method.
    instance->registration_ = g_dbus_connection_register_object(
        bus, options.objectPath.c_str(), info->interfaces[0], &vtable,
        new std::function<void()>(std::move(onShow)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); }, nullptr);
    g_dbus_node_info_unref(info);
    // Stored before the loop so that any early return of null still unregisters, releases the name
    // and drops the connection in the destructor.
    instance->bus_ = bus;
    while (true) {
      GError* error = nullptr;
      // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE. Answers 1 (now the owner), 3 (another owns it) or 4
      // (already the owner).
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", options.name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (!reply) {
        *note = "cannot ask the session bus for " + options.name + ": " + errorText(error);
        return nullptr;
      }
      guint answer = 0;
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
      if (answer == 1 || answer == 4) {
        *outcome = Outcome::First;
        return instance;
      }
      // The answer was 3: the name is someone else's, so they are asked to show themselves.
      GVariant* shown = g_dbus_connection_call_sync(
          bus, options.name.c_str(), options.objectPath.c_str(), options.name.c_str(), "Show",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (shown) {
        g_variant_unref(shown);
        *outcome = Outcome::AnotherRuns;
        *note = "it owns " + options.name + " on the session bus";
        return nullptr;
      }
      // The owner may be ending (a relaunch in its place): its name goes with it.
      const std::string why = errorText(error);
      if (SteadyClock::now() >= deadline) {
        *outcome = Outcome::AnotherRuns;
        *note = "it owns " + options.name + " on the session bus but did not answer (" + why + ")";
        return nullptr;
      }
      // Pauses, then asks for the name again. It may have become free if the owner was ending.
      std::this_thread::sleep_for(kRetryPause);
    }
  }

  fs::path folder = options.lockFolder;
  if (folder.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    folder = runtime && *runtime ? fs::path(runtime) : xdgStateHome() / options.name;
  }
  std::error_code ec;
  // Errors are ignored here, because a folder that could not be made shows up as a failed open
  // below.
  fs::create_directories(folder, ec);
  const fs::path path = folder / (options.name + ".lock");
  while (true) {
    // O_NOFOLLOW refuses a symbolic link at the lock path. O_CLOEXEC keeps the descriptor, and
    // with it the lock, out of child processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *note = "cannot open " + path.string() + ": " + std::strerror(errno);
      return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock lasts as long as this descriptor stays open, which is until the destructor closes
      // it.
      instance->lockFd_ = fd;
      // The handler is in place before the process id that invites the signal is written.
      RunLoop::main().addSignalHandler(SIGUSR1, [onShow](int) {
        if (onShow) onShow();
      });
      const std::string pid = std::to_string(::getpid()) + "\n";
      // A failed write is only noted: the claim still holds, and later starts find no process id
      // and wait until their deadline.
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        *note = "cannot write " + path.string() + ": " + std::strerror(errno);
      }
      *outcome = Outcome::First;
      return instance;
    }
    char text[32] = {};
    // Reads at most 31 bytes, keeping the buffer terminated. atoi stops at the newline.
    const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    const pid_t holder = length > 0 ? static_cast<pid_t>(std::atoi(text)) : 0;
    // The signal goes out only to a process that actually has the lock file open, and counts only
    // when it was delivered.
    if (holder > 0 && processHoldsFile(holder, path) && ::kill(holder, SIGUSR1) == 0) {
      *outcome = Outcome::AnotherRuns;
      *note = "process " + std::to_string(holder) + " holds " + path.string();
      return nullptr;
    }
    // The holder has just taken the lock and not written its process id yet, or is ending.
    if (SteadyClock::now() >= deadline) {
      *outcome = Outcome::AnotherRuns;
      *note = "another process holds " + path.string() + " and could not be asked";
      return nullptr;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

SingleInstance::~SingleInstance() {
  if (bus_) {
    // Unregistering lets GLib delete the stored onShow. The name is then released with a
    // one-second timeout, and its reply is ignored.
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus_);
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace platform
