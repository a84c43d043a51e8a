#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>

#include "app/AppTestSupport.h"
#include "desktop/DesktopTestSupport.h"
#include "platform/desktop/DesktopSession.h"
#include "platform/desktop/LoginItemServiceXdgAutostart.h"
#include "platform/desktop/StatusBarTray.h"
#include "platform/system/Paths.h"

namespace glowmark {
namespace {

using namespace std::chrono_literals;

// One node of an exported menu as GetLayout gives it.
struct TrayNode {
  int id = 0;
  std::string label;
  std::string type;        // "separator" or empty
  std::string toggleType;  // "checkmark" or empty
  int toggleState = -1;    // -1 when not given
  bool enabled = true;
  bool submenu = false;  // children-display "submenu"
  std::string shortcut;  // "Control+q"
  std::vector<TrayNode> children;
};

TrayNode parseTrayNode(GVariant* node) {
  TrayNode out;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &out.id, &properties, &children);
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, properties);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string name = key;
    if (name == "label") {
      // "_x" marks x as the mnemonic and "__" is an underscore, as a tray host reads them.
      const std::string raw = g_variant_get_string(value, nullptr);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '_' && i + 1 < raw.size()) ++i;
        out.label += raw[i];
      }
    }
    if (name == "type") out.type = g_variant_get_string(value, nullptr);
    if (name == "toggle-type") out.toggleType = g_variant_get_string(value, nullptr);
    if (name == "toggle-state") out.toggleState = g_variant_get_int32(value);
    if (name == "enabled") out.enabled = g_variant_get_boolean(value);
    if (name == "children-display")
      out.submenu = std::string(g_variant_get_string(value, nullptr)) == "submenu";
    if (name == "shortcut") {
      // aas: one key combination, its modifiers then the key.
      GVariantIter combos;
      g_variant_iter_init(&combos, value);
      GVariant* combo = nullptr;
      while ((combo = g_variant_iter_next_value(&combos))) {
        gsize n = 0;
        const gchar** keys = g_variant_get_strv(combo, &n);
        for (gsize i = 0; i < n; ++i)
          out.shortcut += (i ? "+" : "") + std::string(keys[i]);
        g_free(keys);
        g_variant_unref(combo);
      }
    }
    g_variant_unref(value);
  }
  GVariantIter childIter;
  g_variant_iter_init(&childIter, children);
  GVariant* child = nullptr;
  while ((child = g_variant_iter_next_value(&childIter))) {
    GVariant* inner = g_variant_get_variant(child);
    out.children.push_back(parseTrayNode(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return out;
}

// The rows of an exported menu as short texts, like the model's `menuRows`: "---" for a
// separator, "[label]" for an inactive item, "(x) label" / "( ) label" for check items, "⌃q" for a
// shortcut, "▸" before a submenu's rows.
void trayRows(const TrayNode& menu, std::vector<std::string>& rows, const std::string& indent) {
  for (const auto& node : menu.children) {
    std::string row;
    if (node.type == "separator") {
      row = "---";
    } else {
      if (node.toggleType == "checkmark") row += node.toggleState == 1 ? "(x) " : "( ) ";
      row += node.enabled ? node.label : "[" + node.label + "]";
      if (!node.shortcut.empty()) row += " " + node.shortcut;
    }
    rows.push_back(indent + row);
    if (node.submenu) trayRows(node, rows, indent + "▸ ");
  }
}

const TrayNode* findTrayNode(const TrayNode& menu, const std::string& label) {
  for (const auto& node : menu.children) {
    if (node.label == label) return &node;
    if (const auto* inner = findTrayNode(node, label)) return inner;
  }
  return nullptr;
}

// The application on simulated displays with its status item on the tray of a fake tray host,
// and a client that reads and clicks the exported menu over D-Bus.
class TrayMenuTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    DESKTOP_REQUIRE_BUS();
    DESKTOP_REQUIRE_GTK();
    std::string why;
    peer = desktoptest::sharedBusPeer(&why);
    ASSERT_TRUE(peer) << why;
    trayHost = desktoptest::sharedTrayHost(&why);
    ASSERT_TRUE(trayHost) << why;
  }

  void TearDown() override {
    if (layoutSubscription) {
      peer->runOnThread(
          [this] { g_dbus_connection_signal_unsubscribe(peer->connection(), layoutSubscription); });
    }
    delegate.reset();
    tray.reset();
    // What the deferred rebuilds and D-Bus signals of the dropped bar still hold is released.
    platform::RunLoop::main().runPending();
    AppTest::TearDown();
  }

  // Launches the application with the tray, the real autostart entries and the app's menu; waits
  // until the tray host sees the item and answers the menu's object.
  void launchOnTray() {
    // A name of its own for each launch, as the previous item may still be on the bus.
    static int launches = 0;
    const std::string id = "glowmark-test-" + std::to_string(++launches);
    tray = std::make_shared<platform::TrayStatusBar>(id, "Glowmark");
    auto services = makeServices(platform::SimulatedDisplayServices::defaultScreens());
    services.statusBar = tray;
    services.loginItemService = std::make_shared<platform::XdgAutostartLoginItemService>(
        "com.glowmark.TrayTest", "Glowmark", "/opt/Glowmark.app/Contents/MacOS/glowmark");
    delegate = AppDelegate::create(std::move(services));
    application->setDelegate(delegate);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    ASSERT_EQ(advanceClock(kDeferredStartDelay), 1u);

    // The item registers with the host once the main loop serves GLib.
    // The item's bus path ends with its id, with "-" as "_".
    std::string suffix = "/" + id;
    std::replace(suffix.begin(), suffix.end(), '-', '_');
    std::optional<desktoptest::FakeTrayHost::Item> item;
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return (item = trayHost->waitForItem(suffix, 0ms)).has_value(); }, 10s))
        << "the status item never registered with the tray host (" << trayHost->describe() << ")";
    itemOwner = item->sender;
    itemSuffix = suffix;
    auto menuPath = peer->call(itemOwner, item->path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    ASSERT_TRUE(desktoptest::pumpUntilReady(menuPath));
    GVariant* reply = menuPath.get();
    ASSERT_TRUE(reply) << "the item has no Menu property";
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    menuObject = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(reply);
  }

  TrayNode layout(guint* revisionOut = nullptr) {
    // Rebuilds after a click are tasks of the main queue; they run before the call is served.
    platform::RunLoop::main().runPending();
    auto error = std::make_shared<std::string>();
    auto result =
        peer->call(itemOwner, menuObject, "com.canonical.dbusmenu", "GetLayout",
                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
    EXPECT_TRUE(desktoptest::pumpUntilReady(result));
    GVariant* reply = result.get();
    if (!reply) {
      ADD_FAILURE() << "GetLayout failed: " << *error;
      return {};
    }
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    if (revisionOut) *revisionOut = revision;
    TrayNode out = parseTrayNode(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    trayRows(layout(), out, "");
    return out;
  }

  // Clicks the item titled `label` as a tray host does, and waits until the click was handled.
  void click(const std::string& label, const std::string& event = "clicked") {
    const TrayNode menu = layout();
    const TrayNode* node = findTrayNode(menu, label);
    ASSERT_TRUE(node) << "no item \"" << label << "\"";
    auto result =
        peer->call(itemOwner, menuObject, "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", node->id, event.c_str(), g_variant_new_int32(0), 0u));
    ASSERT_TRUE(desktoptest::pumpUntilReady(result));
    GVariant* reply = result.get();
    ASSERT_TRUE(reply) << "Event failed";
    g_variant_unref(reply);
    platform::RunLoop::main().runPending();
  }

  // Calls a method of the exported menu and waits for the answer; null (with the error in
  // `error`) when it failed.
  GVariant* callMenu(const char* method, GVariant* parameters, std::string* error = nullptr) {
    auto failure = std::make_shared<std::string>();
    auto result =
        peer->call(itemOwner, menuObject, "com.canonical.dbusmenu", method, parameters, failure);
    EXPECT_TRUE(desktoptest::pumpUntilReady(result));
    if (error) *error = *failure;
    return result.get();
  }

  // Counts the menu's LayoutUpdated signals as the peer receives them.
  void countLayoutUpdates() {
    peer->runOnThread([this] {
      layoutSubscription = g_dbus_connection_signal_subscribe(
          peer->connection(), itemOwner.c_str(), "com.canonical.dbusmenu", "LayoutUpdated",
          menuObject.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             gpointer data) { ++*static_cast<std::atomic<int>*>(data); },
          &layoutUpdates, nullptr);
    });
  }
  // The LayoutUpdated signals so far; a call answered after a signal was sent finds it counted.
  int layoutUpdatesSoFar() {
    layout();
    peer->runOnThread([] {});
    return layoutUpdates.load();
  }

  desktoptest::BusPeer* peer = nullptr;
  desktoptest::FakeTrayHost* trayHost = nullptr;
  std::atomic<int> layoutUpdates{0};
  guint layoutSubscription = 0;
  std::shared_ptr<platform::TrayStatusBar> tray;
  std::string itemOwner;
  std::string itemSuffix;
  std::string menuObject;
};

TEST_F(TrayMenuTest, TheExportedMenuIsTheApplicationsMenu) {
  ASSERT_NO_FATAL_FAILURE(launchOnTray());
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "[XDR Always On]",
                        "( ) Virtual XDR Display",
                        "---",
                        "( ) Open at Login",
                        "---",
                        "Help",
                        "▸ Send Feedback",
                        "▸ Open Website",
                        "▸ Check for Updates…",
                        "▸ ---",
                        "▸ About Glowmark",
                        "Quit Control+q",
                    }));
}

TEST_F(TrayMenuTest, ClickingTheSwitchBoostsTheDisplayAndChecksIt) {
  ASSERT_NO_FATAL_FAILURE(launchOnTray());
  displays->clearCalls();
  ASSERT_NO_FATAL_FAILURE(click("Virtual XDR Display"));
  EXPECT_EQ(displayCalls(), (std::vector<std::string>{"restore", "boost 1"}));
  EXPECT_EQ(delegate->enabledDisplayIds(), (std::vector<platform::DisplayId>{1}));
  EXPECT_EQ(rows()[1], "(x) Virtual XDR Display");

  displays->clearCalls();
  ASSERT_NO_FATAL_FAILURE(click("Virtual XDR Display"));
  EXPECT_EQ(displayCalls(), (std::vector<std::string>{"restore"}));
  EXPECT_TRUE(delegate->enabledDisplayIds().empty());
  EXPECT_EQ(rows()[1], "( ) Virtual XDR Display");
}

TEST_F(TrayMenuTest, OpenAtLoginWritesTheAutostartEntryAndShowsTheCheckMark) {
  ASSERT_NO_FATAL_FAILURE(launchOnTray());
  const auto entry = platform::xdgConfigHome() / "autostart/com.glowmark.TrayTest.desktop";
  ASSERT_FALSE(std::filesystem::exists(entry));
  ASSERT_NO_FATAL_FAILURE(click("Open at Login"));
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(defaults->boolForKey(kOpenAtLoginKey));
  EXPECT_EQ(rows()[3], "(x) Open at Login");

  ASSERT_NO_FATAL_FAILURE(click("Open at Login"));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(defaults->boolForKey(kOpenAtLoginKey));
  EXPECT_EQ(rows()[3], "( ) Open at Login") << "a check item in both states";
}

TEST_F(TrayMenuTest, QuitEndsTheApplicationTheNormalWay) {
  ASSERT_NO_FATAL_FAILURE(launchOnTray());
  displays->clearCalls();
  ASSERT_NO_FATAL_FAILURE(click("Quit"));
  EXPECT_TRUE(application->isTerminated());
  EXPECT_EQ(displayCalls(), (std::vector<std::string>{"restore"}));
}

TEST_F(TrayMenuTest, TheMenuFollowsTheDisplaysAndAHostAboutToShowItRebuildsIt) {
  ASSERT_NO_FATAL_FAILURE(launchOnTray());
  // A new screen rebuilds the menu through the screen-parameter notification.
  ASSERT_TRUE(displays->attach(platform::Screen::make(7, "Studio_Display", 16.0)));
  platform::RunLoop::main().runPending();
  auto now = rows();
  ASSERT_GE(now.size(), 3u);
  EXPECT_EQ(now[2], "( ) Studio_Display") << "underscores are shown as they are";

  // Nothing tells the application that the stored switches changed; the host's AboutToShow, as a
  // click on the status item, rebuilds the menu from them.
  storeEnabledIds({7});
  auto result = peer->call(itemOwner, menuObject, "com.canonical.dbusmenu", "AboutToShow",
                           g_variant_new("(i)", 0));
  ASSERT_TRUE(desktoptest::pumpUntilReady(result));
  if (GVariant* reply = result.get()) g_variant_unref(reply);
  now = rows();
  ASSERT_GE(now.size(), 3u);
  EXPECT_EQ(now[1], "( ) Virtual XDR Display");
  EXPECT_EQ(now[2], "(x) Studio_Display");
}

// The ids of the items by label, every level.
void trayIds(const TrayNode& menu, std::map<std::string, int>& ids) {
  for (const auto& node : menu.children) {
    ids[node.label.empty() ? node.type + std::to_string(node.id) : node.label] = node.id;
    trayIds(node, ids);
  }
}

std::map<std::string, int> trayIds(const TrayNode& menu) {
  std::map<std::string, int> ids;
  trayIds(menu, ids);
  return ids;
}

// As a panel reads the menu: ids stay while their items stay, AboutToShow says honestly whether
// the menu changed, LayoutUpdated comes only with a change, and a click with an id from a layout
// read before the menu changed still lands.
TEST_F(TrayMenuTest, IdsStayAndNeedUpdateTellsWhetherTheMenuChanged) {
  ASSERT_NO_FATAL_FAILURE(launchOnTray());
  countLayoutUpdates();
  guint revision = 0;
  const TrayNode first = layout(&revision);
  const auto ids = trayIds(first);
  const int updates = layoutUpdatesSoFar();

  auto aboutToShow = [&](int id) {
    GVariant* reply = callMenu("AboutToShow", g_variant_new("(i)", id));
    EXPECT_TRUE(reply);
    gboolean needUpdate = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &needUpdate);
      g_variant_unref(reply);
    }
    return needUpdate == TRUE;
  };
  // Opening the menu twice with nothing changed: nothing to update, nothing announced.
  EXPECT_FALSE(aboutToShow(0));
  EXPECT_FALSE(aboutToShow(0));
  guint now = 0;
  EXPECT_EQ(trayIds(layout(&now)), ids);
  EXPECT_EQ(now, revision);
  GVariant* group = callMenu(
      "AboutToShowGroup", g_variant_new("(@ai)", g_variant_new_fixed_array(
                                                     G_VARIANT_TYPE_INT32,
                                                     std::vector<gint32>{0, ids.at("Help")}.data(),
                                                     2, sizeof(gint32))));
  ASSERT_TRUE(group);
  GVariant* updatesNeeded = nullptr;
  GVariant* idErrors = nullptr;
  g_variant_get(group, "(@ai@ai)", &updatesNeeded, &idErrors);
  EXPECT_EQ(g_variant_n_children(updatesNeeded), 0u);
  EXPECT_EQ(g_variant_n_children(idErrors), 0u);
  g_variant_unref(updatesNeeded);
  g_variant_unref(idErrors);
  g_variant_unref(group);
  EXPECT_EQ(layoutUpdatesSoFar(), updates);

  // A stored switch the application was not told about: opening the menu rebuilds it, and the
  // answer says so; the item keeps its id and only its state changes.
  storeEnabledIds({1});
  EXPECT_TRUE(aboutToShow(0));
  EXPECT_EQ(trayIds(layout()), ids);
  EXPECT_EQ(rows()[1], "(x) Virtual XDR Display");
  EXPECT_FALSE(aboutToShow(0));

  // A new display adds an item: the others keep their ids and the layout is announced once.
  ASSERT_TRUE(displays->attach(platform::Screen::make(7, "Studio Display", 16.0)));
  platform::RunLoop::main().runPending();
  guint changed = 0;
  const auto grown = trayIds(layout(&changed));
  EXPECT_GT(changed, revision);
  EXPECT_EQ(layoutUpdatesSoFar(), updates + 1);
  for (const auto& [label, id] : ids) {
    ASSERT_TRUE(grown.count(label)) << label;
    EXPECT_EQ(grown.at(label), id) << label;
  }
  ASSERT_TRUE(grown.count("Studio Display"));

  // A click with an id read before the change lands.
  const auto entry = platform::xdgConfigHome() / "autostart/com.glowmark.TrayTest.desktop";
  GVariant* clicked = callMenu("Event", g_variant_new("(isvu)", ids.at("Open at Login"), "clicked",
                                                      g_variant_new_int32(0), 0u));
  ASSERT_TRUE(clicked);
  g_variant_unref(clicked);
  platform::RunLoop::main().runPending();
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(rows()[4], "(x) Open at Login");
  // The click renumbered nothing.
  const auto afterClick = trayIds(layout());
  for (const auto& [label, id] : grown) {
    ASSERT_TRUE(afterClick.count(label)) << label;
    EXPECT_EQ(afterClick.at(label), id) << label;
  }

  // An id that was never handed out is refused.
  std::string error;
  EXPECT_FALSE(callMenu(
      "Event", g_variant_new("(isvu)", 999, "clicked", g_variant_new_int32(0), 0u), &error));
  EXPECT_NE(error.find("999"), std::string::npos) << error;
}

// The tray host goes away and comes back (a panel restarts): the item registers with it again.
TEST_F(TrayMenuTest, TheItemRegistersAgainWithATrayHostThatComesBack) {
  ASSERT_NO_FATAL_FAILURE(launchOnTray());
  const std::size_t before = trayHost->registrations(itemSuffix);
  auto busCall = [&](const char* method) {
    auto result =
        peer->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                   method == std::string("RequestName")
                       ? g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u)
                       : g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    ASSERT_TRUE(desktoptest::pumpUntilReady(result));
    GVariant* reply = result.get();
    ASSERT_TRUE(reply) << method;
    guint answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    EXPECT_EQ(answer, 1u) << method;  // released; primary owner again
  };
  ASSERT_NO_FATAL_FAILURE(busCall("ReleaseName"));
  ASSERT_NO_FATAL_FAILURE(busCall("RequestName"));
  EXPECT_TRUE(platform::RunLoop::main().runUntil(
      [&] { return trayHost->registrations(itemSuffix) > before; }, 10s))
      << trayHost->describe();
}

// The front end is the tray's only where a tray host is registered on the session bus.
TEST_F(TrayMenuTest, ATrayHostIsFoundOnTheSessionBus) {
  std::string why;
  EXPECT_TRUE(platform::trayHostAvailable(&why)) << why;
  const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  EXPECT_FALSE(platform::trayHostAvailable(&why));
  EXPECT_EQ(why, "no session bus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  if (runtime) {
    ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace glowmark
