// A headless desktop for the desktop front end's tests: a private session bus (a dbus-daemon of
// the test's own, as dbus-run-session starts one, but without service activation, so nothing is
// started behind the test's back), an Xvfb display (as xvfb-run -s -noreset would give, with the
// display number chosen by the server itself so that parallel tests never collide), a tray host's
// StatusNotifierWatcher, a keyring daemon, and a D-Bus client working on a thread of its own.
//
// Everything is started once per test process, on first use, and stopped when the program ends.
// A piece that cannot start makes the tests that need it skip with the reason.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Dispatch.h"
#include "support/TempHome.h"

extern char** environ;

namespace desktoptest {

using namespace std::chrono_literals;

// A child process, ended (SIGTERM, then SIGKILL) and reaped when dropped.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // Waits for the child to end by itself; its wait status, or nullopt when the timeout passed.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      const bool ended = ::poll(&fd, 1, static_cast<int>(timeout.count())) == 1;
      ::close(pidfd);
      if (!ended) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!waitForExit(5s) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with `environment` (the process's own when empty); `inFd`, `outFd` and `errFd`,
// when not negative, become its standard input, output and error; `keepFd` stays open in it. The
// child gets SIGTERM when the thread that started it ends, so that a crashed test leaves no
// servers behind.
inline Child spawnChild(std::vector<std::string> argv, std::vector<std::string> environment = {},
                        int inFd = -1, int outFd = -1, int errFd = -1, int keepFd = -1,
                        std::string* why = nullptr) {
  auto args = testsupport::cStringArray(argv);
  auto env = testsupport::cStringArray(environment);
  char** envp = environment.empty() ? environ : env.data();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (why) *why = "cannot start " + argv[0] + ": " + std::strerror(errno);
    return Child();
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (inFd >= 0) ::dup2(inFd, STDIN_FILENO);
    if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    ::execve(args[0], args.data(), envp);
    ::_exit(127);
  }
  return Child(pid);
}

// One line read from `fd` within the timeout, without its line break; nullopt otherwise.
inline std::optional<std::string> readLineFrom(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Serves the main run loop (and with it GLib's main context, once attached) until the future is
// ready; answers whether it became ready within the timeout.
template <class T>
bool pumpUntilReady(std::future<T>& future, std::chrono::milliseconds timeout = 10s) {
  return platform::RunLoop::main().runUntil(
      [&] { return future.wait_for(0s) == std::future_status::ready; }, timeout);
}

// A connection of the test's own to the bus, served by a thread of its own: it can own names and
// export objects (the fake tray host) without the main thread's help, and its synchronous calls
// run on helper threads, so that the main thread stays free to serve the code under test.
class BusPeer {
 public:
  static std::unique_ptr<BusPeer> connect(const std::string& address, std::string* why) {
    auto peer = std::unique_ptr<BusPeer>(new BusPeer);
    peer->context_ = g_main_context_new();
    peer->loop_ = g_main_loop_new(peer->context_, FALSE);
    std::promise<std::string> started;
    auto result = started.get_future();
    peer->thread_ = std::thread([p = peer.get(), address, &started] {
      g_main_context_push_thread_default(p->context_);
      GError* error = nullptr;
      p->connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      started.set_value(p->connection_ ? "" : error->message);
      if (error) g_error_free(error);
      if (p->connection_) g_main_loop_run(p->loop_);
      g_main_context_pop_thread_default(p->context_);
    });
    const std::string problem = result.get();
    if (!problem.empty()) {
      *why = "cannot connect to the private bus: " + problem;
      return nullptr;
    }
    return peer;
  }

  ~BusPeer() {
    if (connection_) {
      runOnThread([this] {
        for (guint id : registrations_)
          g_dbus_connection_unregister_object(connection_, id);
        for (guint id : ownerships_)
          g_bus_unown_name(id);
      });
    }
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    // Unregistering hands each handler to its free function through an idle source of this
    // context: with the thread gone, what is left of the context runs here.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GDBusConnection* connection() const { return connection_; }

  // Runs `task` on the peer's thread and waits for it.
  void runOnThread(std::function<void()> task) {
    std::promise<void> done;
    auto finished = done.get_future();
    struct Job {
      std::function<void()> task;
      std::promise<void>* done;
    };
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->task();
          job->done->set_value();
          return G_SOURCE_REMOVE;
        },
        new Job{std::move(task), &done}, [](gpointer data) { delete static_cast<Job*>(data); });
    finished.wait();
  }

  // A method call made on a helper thread; the reply (null on error, with the error's text in
  // `error` when given) arrives through the future.
  std::future<GVariant*> call(std::string destination, std::string path, std::string interface,
                              std::string method, GVariant* parameters,
                              std::shared_ptr<std::string> error = nullptr) {
    if (parameters) g_variant_ref_sink(parameters);
    return std::async(std::launch::async, [=, this] {
      GError* failure = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
          parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
      if (parameters) g_variant_unref(parameters);
      if (failure) {
        if (error) *error = failure->message;
        g_error_free(failure);
      }
      return reply;
    });
  }

  // Waits (without serving the main thread) until `name` has an owner on the bus.
  bool waitForName(const std::string& name, std::chrono::milliseconds timeout) {
    struct Watch {
      std::mutex mutex;
      std::condition_variable cv;
      bool owned = false;
    };
    auto watch = std::make_shared<Watch>();
    guint id = 0;
    runOnThread([&] {
      id = g_bus_watch_name_on_connection(
          connection_, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* w = static_cast<std::shared_ptr<Watch>*>(data);
            std::lock_guard lock((*w)->mutex);
            (*w)->owned = true;
            (*w)->cv.notify_all();
          },
          nullptr, new std::shared_ptr<Watch>(watch),
          [](gpointer data) { delete static_cast<std::shared_ptr<Watch>*>(data); });
    });
    bool owned = false;
    {
      std::unique_lock lock(watch->mutex);
      owned = watch->cv.wait_for(lock, timeout, [&] { return watch->owned; });
    }
    runOnThread([id] { g_bus_unwatch_name(id); });
    return owned;
  }

  // Owns `name` and exports `object` at `path` with the interface described by `xml`; method
  // calls and property reads go to `handler`.
  struct Handler {
    std::function<GVariant*(const std::string& sender, const std::string& method,
                            GVariant* parameters)>
        method;
    std::function<GVariant*(const std::string& property)> property;
  };
  bool exportObject(const std::string& name, const std::string& path, const std::string& xml,
                    Handler handler, std::string* why) {
    bool ok = false;
    runOnThread([&] {
      GError* error = nullptr;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
      if (!node) {
        *why = error->message;
        g_error_free(error);
        return;
      }
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            auto* h = static_cast<Handler*>(data);
            GVariant* reply = h->method ? h->method(sender, method, parameters) : nullptr;
            g_dbus_method_invocation_return_value(invocation, reply);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
             GError**, gpointer data) -> GVariant* {
            auto* h = static_cast<Handler*>(data);
            return h->property ? h->property(property) : nullptr;
          },
          nullptr,
          {}};
      const guint registration = g_dbus_connection_register_object(
          connection_, path.c_str(), node->interfaces[0], &vtable, new Handler(std::move(handler)),
          [](gpointer data) { delete static_cast<Handler*>(data); }, &error);
      g_dbus_node_info_unref(node);
      if (!registration) {
        *why = error->message;
        g_error_free(error);
        return;
      }
      registrations_.push_back(registration);
      ownerships_.push_back(g_bus_own_name_on_connection(connection_, name.c_str(),
                                                         G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                         nullptr, nullptr, nullptr));
      ok = true;
    });
    return ok && waitForName(name, 10s);
  }

 private:
  BusPeer() = default;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::vector<guint> registrations_;
  std::vector<guint> ownerships_;
};

// A tray host's StatusNotifierWatcher: records which items register.
class FakeTrayHost {
 public:
  static std::unique_ptr<FakeTrayHost> start(BusPeer& peer, std::string* why) {
    auto host = std::unique_ptr<FakeTrayHost>(new FakeTrayHost);
    const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    FakeTrayHost* self = host.get();
    BusPeer::Handler handler;
    handler.method = [self](const std::string& sender, const std::string& method,
                            GVariant* parameters) -> GVariant* {
      if (method == "RegisterStatusNotifierItem") {
        const gchar* item = nullptr;
        g_variant_get(parameters, "(&s)", &item);
        std::lock_guard lock(self->mutex_);
        self->items_.push_back({sender, item});
        self->cv_.notify_all();
      }
      return nullptr;
    };
    handler.property = [](const std::string& property) -> GVariant* {
      if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
      if (property == "ProtocolVersion") return g_variant_new_int32(0);
      return g_variant_new_strv(nullptr, 0);
    };
    if (!peer.exportObject("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", xml,
                           std::move(handler), why)) {
      return nullptr;
    }
    return host;
  }

  struct Item {
    std::string sender;  // the unique bus name of the item's process
    std::string path;    // what it registered: its object path (or a bus name)
  };
  // The registrations so far, for failure messages.
  std::string describe() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& item : items_)
      out += (out.empty() ? "" : ", ") + item.sender + " " + item.path;
    return out.empty() ? "no item registered" : out;
  }

  // How often items whose registered path ends with `suffix` registered.
  std::size_t registrations(const std::string& suffix) {
    std::lock_guard lock(mutex_);
    return std::count_if(items_.begin(), items_.end(),
                         [&](const Item& item) { return item.path.ends_with(suffix); });
  }

  // Waits until an item whose registered path ends with `suffix` has registered; answers it.
  std::optional<Item> waitForItem(const std::string& suffix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Item> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& item : items_) {
        if (item.path.ends_with(suffix)) found = item;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};

// The process-wide headless desktop.
class HeadlessDesktop;
class HeadlessDesktop {
 public:
  static HeadlessDesktop& get() {
    static HeadlessDesktop* desktop = new HeadlessDesktop;
    return *desktop;
  }

  // The private session bus; its address is put in DBUS_SESSION_BUS_ADDRESS. Null (with the
  // reason) when dbus-daemon cannot start.
  const std::string* busAddress(std::string* why) {
    std::lock_guard lock(mutex_);
    if (!bus_ && busWhy_.empty()) startBus();
    *why = busWhy_;
    return bus_ ? &address_ : nullptr;
  }
  // The Xvfb display; put in DISPLAY.
  const std::string* display(std::string* why) {
    std::lock_guard lock(mutex_);
    if (!x_ && xWhy_.empty()) startX();
    *why = xWhy_;
    return x_ ? &displayName_ : nullptr;
  }

  // Stops the servers; run when the program ends.
  void stop() {
    std::lock_guard lock(mutex_);
    x_.stop();
    bus_.stop();
  }

  const std::filesystem::path& root() const { return root_.path(); }

 private:
  HeadlessDesktop() = default;

  void startBus() {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) {
      busWhy_ = "dbus-daemon is not installed";
      return;
    }
    const auto config = root_.path() / "session-bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << root_.path().string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      busWhy_ = "pipe failed";
      return;
    }
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    bus_ = spawnChild({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                       "--print-address=" + std::to_string(fds[1])},
                      {}, -1, -1, devnull, fds[1], &busWhy_);
    ::close(fds[1]);
    ::close(devnull);
    auto line = readLineFrom(fds[0], 10s);
    ::close(fds[0]);
    if (!line || line->empty()) {
      if (busWhy_.empty()) busWhy_ = "dbus-daemon printed no address";
      bus_.stop();
      return;
    }
    address_ = *line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // The private bus ends before this process does; the shared connection must not take the
    // process down with it (GLib's default for it).
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
  }

  void startX() {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
      xWhy_ = "Xvfb is not installed";
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      xWhy_ = "pipe failed";
      return;
    }
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    x_ = spawnChild({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                     "-noreset", "-screen", "0", "1280x800x24"},
                    {}, -1, devnull, devnull, fds[1], &xWhy_);
    ::close(fds[1]);
    ::close(devnull);
    auto line = readLineFrom(fds[0], 30s);
    ::close(fds[0]);
    if (!line || line->empty()) {
      if (xWhy_.empty()) xWhy_ = "Xvfb did not start";
      x_.stop();
      return;
    }
    displayName_ = ":" + *line;
    ::setenv("DISPLAY", displayName_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }

  std::mutex mutex_;
  testsupport::TempDir root_;
  Child bus_;
  std::string address_;
  std::string busWhy_;
  Child x_;
  std::string displayName_;
  std::string xWhy_;
};

// The process's client connection and the tray host on it, started on first use; the host's name
// stays on the bus from then on, as a desktop's does. Null (with the reason) without a bus.
BusPeer* sharedBusPeer(std::string* why);
FakeTrayHost* sharedTrayHost(std::string* why);

// GTK on the Xvfb display, with GLib attached to the main run loop; false with the reason.
bool startGtk(std::string* why);

// Skips the test unless the private bus runs.
#define DESKTOP_REQUIRE_BUS()                                              \
  do {                                                                     \
    std::string busWhy_;                                                   \
    if (!::desktoptest::HeadlessDesktop::get().busAddress(&busWhy_))       \
      GTEST_SKIP() << "no private session bus for this test: " << busWhy_; \
  } while (false)

// Skips the test unless GTK runs on the headless display.
#define DESKTOP_REQUIRE_GTK()                                      \
  do {                                                             \
    std::string gtkWhy_;                                           \
    if (!::desktoptest::startGtk(&gtkWhy_))                        \
      GTEST_SKIP() << "no GTK display for this test: " << gtkWhy_; \
  } while (false)

}  // namespace desktoptest
