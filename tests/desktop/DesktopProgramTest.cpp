#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <fstream>
#include <sstream>

#include "desktop/DesktopTestSupport.h"
#include "support/Wait.h"

namespace glowmark {
namespace {

using namespace std::chrono_literals;

std::string programFileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The glowmark program in a home of its own (or the given one) on the headless desktop (or
// without a session bus), its standard input on a pipe and its output in files.
class GlowmarkProcess {
 public:
  // With `terminalInput` (a pseudo-terminal's end) as standard input and `movePrompt`, the move
  // question is asked; otherwise input is a pipe and the question is turned off.
  GlowmarkProcess(bool withBus, std::vector<std::string> extraArguments,
                  std::optional<std::filesystem::path> sharedHome = std::nullopt,
                  std::vector<std::string> extraEnvironment = {}, bool movePrompt = false,
                  int terminalInput = -1) {
    std::vector<std::string> environment =
        testsupport::homeEnvironment(sharedHome.value_or(home.path()));
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::string why;
    if (withBus) {
      environment.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") +
                            *desktoptest::HeadlessDesktop::get().busAddress(&why));
    }
    environment.push_back(std::string("DISPLAY=") +
                          *desktoptest::HeadlessDesktop::get().display(&why));
    environment.push_back("NO_AT_BRIDGE=1");
    environment.push_back("GSETTINGS_BACKEND=memory");
    // The sanitizer settings of the test run hold for the program too.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        // ThreadSanitizer waits a second at every exit by default; the tests time the program's
        // own way to its end.
        const std::string extra = name == std::string("TSAN_OPTIONS") ? ":atexit_sleep_ms=0" : "";
        environment.push_back(name + std::string("=") + value + extra);
      }
    }
    std::vector<std::string> arguments = {GLOWMARK_EXECUTABLE, "--simulate", "--trace",
                                          (home.path() / "trace.jsonl").string()};
    if (!movePrompt) arguments.push_back("--no-move-prompt");
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const int out = ::open((home.path() / "stdout.txt").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((home.path() / "stderr.txt").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    child = desktoptest::spawnChild(
        arguments, environment, terminalInput >= 0 ? terminalInput : input[0], out, err, -1, &why);
    EXPECT_TRUE(child) << why;
    ::close(input[0]);
    ::close(out);
    ::close(err);
    stdinFd = input[1];
  }
  ~GlowmarkProcess() {
    if (stdinFd >= 0) ::close(stdinFd);
  }

  void type(const std::string& line) {
    EXPECT_EQ(::write(stdinFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string output() const { return programFileText(home.path() / "stdout.txt"); }
  std::string errors() const { return programFileText(home.path() / "stderr.txt"); }
  std::string trace() const { return programFileText(home.path() / "trace.jsonl"); }
  // Waits until the standard output holds `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return testsupport::waitForFolderChange(
        home.path(), [&] { return output().find(text) != std::string::npos; }, timeout);
  }

  testsupport::TempDir home;
  desktoptest::Child child;
  int stdinFd = -1;
};

// Waits for an exit with status 0 and a trace that ended through the normal termination path.
void expectNormalEnd(GlowmarkProcess& program) {
  const auto status = program.child.waitForExit(20s);
  ASSERT_TRUE(status) << "glowmark did not quit\n" << program.errors();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                               << program.errors();
  EXPECT_NE(program.trace().find("\"call\":\"terminate\""), std::string::npos);
}

TEST(DesktopProgramTest, TheTrayIsChosenWithATrayHostAndItsQuitEndsTheProgram) {
  DESKTOP_REQUIRE_BUS();
  DESKTOP_REQUIRE_GTK();
  std::string why;
  desktoptest::BusPeer* peer = desktoptest::sharedBusPeer(&why);
  desktoptest::FakeTrayHost* host = desktoptest::sharedTrayHost(&why);
  ASSERT_TRUE(peer && host) << why;

  GlowmarkProcess program(true, {});
  const auto item = host->waitForItem("/glowmark", 20s);
  ASSERT_TRUE(item) << "no item registered: " << host->describe() << "\n" << program.errors();
  auto menuPath = peer->call(item->sender, item->path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  GVariant* reply = menuPath.get();
  ASSERT_TRUE(reply);
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  const std::string menu = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(reply);

  // The last entry of the top level is "Quit".
  auto layout = peer->call(item->sender, menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
  reply = layout.get();
  ASSERT_TRUE(reply);
  guint revision = 0;
  gint rootId = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(reply, "(u(i@a{sv}@av))", &revision, &rootId, &properties, &children);
  const gsize count = g_variant_n_children(children);
  ASSERT_GT(count, 0u);
  GVariant* last = g_variant_get_child_value(children, count - 1);
  GVariant* quitNode = g_variant_get_variant(last);
  gint quitId = 0;
  GVariant* quitProperties = nullptr;
  g_variant_get_child(quitNode, 0, "i", &quitId);
  quitProperties = g_variant_get_child_value(quitNode, 1);
  const gchar* label = nullptr;
  ASSERT_TRUE(g_variant_lookup(quitProperties, "label", "&s", &label));
  EXPECT_STREQ(label, "Quit");
  for (GVariant* v : {quitProperties, quitNode, last, properties, children, reply})
    g_variant_unref(v);

  auto clicked = peer->call(item->sender, menu, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", quitId, "clicked", g_variant_new_int32(0), 0u));
  if (GVariant* done = clicked.get()) g_variant_unref(done);
  ASSERT_NO_FATAL_FAILURE(expectNormalEnd(program));
  EXPECT_NE(program.output().find("The status menu is on the desktop's tray"), std::string::npos)
      << program.output();
}

TEST(DesktopProgramTest, TheTerminalIsChosenWithoutASessionBusOrWhenAsked) {
  DESKTOP_REQUIRE_BUS();
  std::string why;
  ASSERT_TRUE(desktoptest::sharedTrayHost(&why)) << why;
  struct {
    const char* name;
    bool withBus;
    std::vector<std::string> arguments;
    const char* said;
  } cases[] = {
      {"no session bus", false, {}, "The status menu is drawn here: no session bus.\n"},
      {"--terminal with a tray host", true, {"--terminal"}, "Type \"menu\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlowmarkProcess program(c.withBus, c.arguments);
    program.type("quit\n");
    ASSERT_NO_FATAL_FAILURE(expectNormalEnd(program));
    EXPECT_NE(program.output().find(c.said), std::string::npos) << program.output();
    EXPECT_EQ(program.output().find("desktop's tray"), std::string::npos) << program.output();
  }
}

// One Glowmark at a time, with the session bus's name and, without a bus, with the lock file in
// $XDG_RUNTIME_DIR: a second start asks the first to show itself, says so, and ends with status 0
// before it touches a display; a first one killed with SIGKILL leaves nothing that blocks the
// next start.
TEST(DesktopProgramTest, ASecondStartShowsTheFirstAndAKilledFirstDoesNotBlock) {
  DESKTOP_REQUIRE_BUS();
  const char* running = "Type \"menu\"";
  for (const bool withBus : {true, false}) {
    SCOPED_TRACE(withBus ? "session bus" : "lock file");
    testsupport::TempDir home;
    testsupport::TempDir runtime;
    const std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtime.path().string()};
    GlowmarkProcess first(withBus, {"--terminal"}, home.path(), environment);
    ASSERT_TRUE(first.waitForOutput(running)) << first.output() << first.errors();

    GlowmarkProcess second(withBus, {"--terminal"}, home.path(), environment);
    const auto status = second.child.waitForExit(20s);
    ASSERT_TRUE(status) << "the second start did not end\n" << second.errors();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(second.errors().find("glowmark: Glowmark is already running ("), std::string::npos)
        << second.errors();
    EXPECT_EQ(second.output().find("Glowmark is running with"), std::string::npos)
        << second.output();
    // The first shows its menu in its terminal.
    EXPECT_TRUE(
        first.waitForOutput("Another start of Glowmark found this one running.\n[IconMenu] menu"))
        << first.output();
    EXPECT_EQ(std::filesystem::exists(runtime.path() / "com.glowmark.Glowmark.lock"), !withBus);

    ::kill(first.child.pid(), SIGKILL);
    ASSERT_TRUE(first.child.waitForExit(20s));
    GlowmarkProcess third(withBus, {"--terminal"}, home.path(), environment);
    ASSERT_TRUE(third.waitForOutput(running)) << third.output() << third.errors();
    EXPECT_EQ(third.errors().find("already running"), std::string::npos) << third.errors();
    third.type("quit\n");
    ASSERT_NO_FATAL_FAILURE(expectNormalEnd(third));
  }
}

// Waits until a top-level window titled `title` is on the X display `display`, looking again
// whenever a window is made, mapped or renamed.
bool waitForWindowTitled(const std::string& display, const std::string& title,
                         std::chrono::milliseconds timeout) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  const Window root = DefaultRootWindow(x);
  XSelectInput(x, root, SubstructureNotifyMask | PropertyChangeMask);
  auto titled = [&] {
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (XQueryTree(x, root, &rootReturn, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(x, children[i], &name) && name) {
          found = title == name;
          XFree(name);
        }
        // Renames of the window are seen as they come.
        XSelectInput(x, children[i], PropertyChangeMask);
      }
      if (children) XFree(children);
    }
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool found = false;
  while (!(found = titled())) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ConnectionNumber(x), POLLIN, 0};
    if (XPending(x) == 0) ::poll(&p, 1, static_cast<int>(left.count()));
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
    }
  }
  XCloseDisplay(x);
  return found;
}

// SIGTERM while the move question waits for its answer, on the terminal and in the GTK dialog:
// the question closes with "Do Not Move" and the program ends the normal way (displays
// restored) within a second. Nothing is stored for the question.
TEST(DesktopProgramTest, SigtermWhileTheMoveQuestionIsUpEndsTheProgram) {
  DESKTOP_REQUIRE_BUS();
  DESKTOP_REQUIRE_GTK();
  std::string why;
  ASSERT_TRUE(desktoptest::sharedTrayHost(&why)) << why;
  const std::string question = "Move to Applications folder in your Home folder?";
  for (const bool desktop : {false, true}) {
    SCOPED_TRACE(desktop ? "GTK dialog" : "terminal");
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    GlowmarkProcess program(
        desktop, desktop ? std::vector<std::string>{} : std::vector<std::string>{"--terminal"},
        std::nullopt, {}, true, slave);
    ::close(slave);
    if (desktop) {
      ASSERT_TRUE(
          waitForWindowTitled(*desktoptest::HeadlessDesktop::get().display(&why), question, 20s))
          << program.output() << program.errors();
    } else {
      ASSERT_TRUE(program.waitForOutput(question + "\n")) << program.output() << program.errors();
      ASSERT_TRUE(program.waitForOutput("Choose 1-2: ")) << program.output();
    }
    // Within a second the question is closed and the displays are restored on the normal way
    // out (the trace's last entries); what the process does after that is the sanitizers' own
    // time at exit in those builds.
    ASSERT_EQ(::kill(program.child.pid(), SIGTERM), 0);
    EXPECT_TRUE(testsupport::waitForFolderChange(
        program.home.path(),
        [&] { return program.trace().find("\"call\":\"terminate\"") != std::string::npos; }, 1s))
        << program.trace();
    const auto status = program.child.waitForExit(20s);
    ASSERT_TRUE(status) << program.errors();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << program.errors();
    const std::string trace = program.trace();
    EXPECT_NE(trace.find("\"call\":\"terminate\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"call\":\"restoreColorSyncSettings\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"call\":\"alert\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"response\":1001"), std::string::npos) << trace;
    EXPECT_EQ(program.output().find("[y/N]"), std::string::npos) << program.output();
    ::close(master);
  }
}

// Answering the terminal's move question: the answer goes to the question, not to the commands
// (which are read only after launching), and the end of input (Ctrl-D) means "Do Not Move" with
// nothing more asked. The program goes on either way.
TEST(DesktopProgramTest, TheTerminalsMoveQuestionTakesItsAnswerAndStopsAtTheEndOfInput) {
  struct {
    const char* name;
    const char* typed;
    bool asksForTheBox;
  } cases[] = {
      {"Do Not Move, box left off", "2\n\n", true},
      {"end of input", "\x04", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    GlowmarkProcess program(false, {"--terminal"}, std::nullopt, {}, true, slave);
    ::close(slave);
    ASSERT_TRUE(program.waitForOutput("Choose 1-2: ")) << program.output() << program.errors();
    const std::string typed = c.typed;
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ASSERT_TRUE(program.waitForOutput("status bar: ")) << program.output() << program.errors();
    EXPECT_EQ(program.output().find("[y/N]") != std::string::npos, c.asksForTheBox)
        << program.output();
    EXPECT_EQ(program.output().find("Unknown command"), std::string::npos) << program.output();
    ASSERT_EQ(::kill(program.child.pid(), SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(expectNormalEnd(program));
    EXPECT_NE(program.trace().find("\"response\":1001"), std::string::npos) << program.trace();
    EXPECT_EQ(programFileText(program.home.path() /
                              "config/com.glowmark.Glowmark/com.glowmark.Glowmark.plist")
                  .find("moveToApplicationsFolderAlertSuppress"),
              std::string::npos);
    ::close(master);
  }
}

}  // namespace
}  // namespace glowmark
