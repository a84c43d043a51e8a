/*
 * Publishes each status item as a StatusNotifierItem on the D-Bus session bus, exports its menu
 * through the dbusmenu interface, and answers the tray host's calls with GDBus. indicatorFor
 * creates one Indicator per StatusItem on first use. It registers that item's item and menu
 * objects and watches for the watcher, and each registration gets its own callback data holding a
 * weak reference to the bar. The Indicator keeps a tree of exported nodes keyed by id. sync
 * rebuilds that tree from the model menu, reuses ids by key and announces changes as signals. Menu
 * calls reach handleMenuCall, which reads the node tree, performs clicks and schedules a deferred
 * sync on the main dispatch queue.
 */
#include "platform/desktop/StatusBarTray.h"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "platform/desktop/DesktopSession.h"
#include "platform/runtime/Dispatch.h"

namespace platform {

namespace {

// Interface names used when emitting signals; they match the names inside the introspection XML
// below.
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

// Introspection data for the item object, parsed once in indicatorFor; onItemProperty answers its
// properties and onItemMethod its methods.
constexpr char kItemXml[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "</method>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "</method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "</interface></node>";

// Introspection data for the menu object; handleMenuCall answers its methods and onMenuProperty
// its properties.
constexpr char kMenuXml[] =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' name='parentId' direction='in'/>"
    "<arg type='i' name='recursionDepth' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='u' name='revision' direction='out'/>"
    "<arg type='(ia{sv}av)' name='layout' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='a(ia{sv})' name='properties' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' name='id' direction='in'/>"
    "<arg type='s' name='name' direction='in'/><arg type='v' name='value' direction='out'/>"
    "</method>"
    "<method name='Event'><arg type='i' name='id' direction='in'/>"
    "<arg type='s' name='eventId' direction='in'/><arg type='v' name='data' direction='in'/>"
    "<arg type='u' name='timestamp' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' name='events' direction='in'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' name='id' direction='in'/>"
    "<arg type='b' name='needUpdate' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='ai' name='updatesNeeded' direction='out'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})' name='updatedProps'/>"
    "<arg type='a(ias)' name='removedProps'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u' name='revision'/><arg type='i' name='parent'/>"
    "</signal>"
    "<signal name='ItemActivationRequested'><arg type='i' name='id'/>"
    "<arg type='u' name='timestamp'/></signal>"
    "</interface></node>";

// One property value of an exported item: a string, a number, a flag or a shortcut key.
struct TrayValue {
  // kind decides which of text and number toVariant reads: Int and Bool keep their value in
  // number, String and Shortcut in text.
  enum class Kind { String, Int, Bool, Shortcut } kind = Kind::String;
  std::string text;
  int number = 0;

  // Equality over kind, text and number lets syncLevel compare a node's whole property map with a
  // freshly built one to spot changes.
  friend bool operator==(const TrayValue&, const TrayValue&) = default;

  GVariant* toVariant() const {
    switch (kind) {
      case Kind::Int:
        return g_variant_new_int32(number);
      case Kind::Bool:
        return g_variant_new_boolean(number != 0);
      case Kind::Shortcut: {
        // A Shortcut becomes an array holding one key combination, e.g. text "q" gives
        // [["Control", "q"]]; the strv length 2 leaves out the terminating null.
        const gchar* keys[] = {"Control", text.c_str(), nullptr};
        GVariant* combo = g_variant_new_strv(keys, 2);
        return g_variant_new_array(G_VARIANT_TYPE("as"), &combo, 1);
      }
      case Kind::String:
        break;
    }
    // String, and any kind not handled above, becomes a plain string.
    return g_variant_new_string(text.c_str());
  }
};

using TrayProperties = std::map<std::string, TrayValue>;

TrayValue trayString(std::string text) {
  return {TrayValue::Kind::String, std::move(text), 0};
}
TrayValue trayInt(int number) {
  return {TrayValue::Kind::Int, {}, number};
}
// A Bool is stored as 0 or 1 in number, and toVariant turns any nonzero number into true.
TrayValue trayBool(bool flag) {
  return {TrayValue::Kind::Bool, {}, flag ? 1 : 0};
}

// A label as the menu protocol reads it: an underscore marks a mnemonic, so a title's own
// underscores are doubled.
std::string trayLabel(const std::string& text) {
  // Example: "Save_as" becomes "Save__as", which the host shows as the literal "Save_as" with no
  // mnemonic.
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// The menu protocol's toggle-state: 0 off, 1 on, anything else mixed.
int trayToggleState(int state) {
  // Only the exact on and off states map to 1 and 0; every other model state is reported as 2.
  if (state == kControlStateOff) return 0;
  return state == kControlStateOn ? 1 : 2;
}

// One exported item. Id 0 is the root, the menu itself.
struct TrayNode {
  std::string key;  // what makes it the same item across rebuilds, unique among its siblings
  int parent = 0;
  TrayProperties properties;
  std::vector<int> children;
  // Weak references: a node never keeps a model item alive, and click finds nothing to perform
  // once the model item is gone.
  std::weak_ptr<MenuItem> item;
  std::weak_ptr<Switch> control;
};

// What a D-Bus callback of an item reaches: the indicator lives as long as its bar, and its
// callbacks end before it does.
struct TrayCallbackData {
  // Every callback locks this before touching indicator, so a callback that runs after the bar is
  // destroyed does nothing.
  std::weak_ptr<StatusBar> bar;
  TrayStatusBar::Indicator* indicator = nullptr;
};

// Destroy notify for the registrations and the watch closure; each of them owns its own
// TrayCallbackData.
void deleteTrayCallbackData(gpointer data) {
  delete static_cast<TrayCallbackData*>(data);
}

}  // namespace

struct TrayStatusBar::Indicator {
  // The StatusItem this indicator shows, not owned; indicatorFor and the deferred sync find the
  // indicator by comparing this pointer.
  const StatusItem* item = nullptr;
  std::string id;
  std::string title;
  // Object paths derived from id in indicatorFor; menuPath is itemPath plus "/Menu".
  std::string itemPath;
  std::string menuPath;
  std::string iconName;
  std::string iconThemePath;
  // Null when the session bus could not be reached; then nothing is registered and every signal
  // and registration is skipped, while sync still keeps nodes up to date.
  GDBusConnection* bus = nullptr;
  // Zero means not registered; the destructor only unregisters nonzero ids.
  guint itemRegistration = 0;
  guint menuRegistration = 0;
  guint watcherWatch = 0;
  // Set by scheduleSync and cleared at the start of sync, so repeated changes queue a single
  // deferred task, and a sync done meanwhile makes the queued one do nothing.
  bool syncPending = false;

  // Exported tree by id; indicatorFor creates node 0 as the root, and sync never erases it.
  std::map<int, TrayNode> nodes;
  // Starts at 1 because 0 is the root; ids only grow, so an id that left is never handed out
  // again.
  int nextId = 1;
  // Sent with LayoutUpdated and returned by GetLayout; bumped only when the layout changes.
  guint revision = 1;

  ~Indicator();

  // Brings the exported menu in line with the item's menu, announcing what changed. Answers
  // whether anything did.
  bool sync();
  // The ids of the items now exported under `parent` (built from `menu`), reusing the ids of
  // the items that stay. Collects what changed.
  std::vector<int> syncLevel(int parent, const Menu* menu, std::set<int>& seen,
                             std::vector<int>& propertiesChanged, bool& layoutChanged);
  GVariant* layout(int id, int depth, const std::set<std::string>& names) const;
  GVariant* properties(int id, const std::set<std::string>& names) const;
  // Performs the item `id` as a click in the menu would. False when there is no such item.
  bool click(int id);
  void emitItem(const char* signal, GVariant* parameters = nullptr) const;
  void registerWithWatcher() const;
};

namespace {

TrayProperties propertiesOf(const MenuItem& item) {
  TrayProperties out;
  // A separator carries only its type, with no label, toggle or shortcut.
  if (item.isSeparatorItem) {
    out["type"] = trayString("separator");
    return out;
  }
  // A row view takes its label from rowLabelText. With a switch it is a check item tracking the
  // switch's state, otherwise an inactive label, and it never gets a shortcut.
  if (item.view) {
    out["label"] = trayString(trayLabel(rowLabelText(*item.view)));
    if (const auto& control = item.view->control) {
      out["toggle-type"] = trayString("checkmark");
      out["toggle-state"] = trayInt(trayToggleState(control->state));
    } else {
      out["enabled"] = trayBool(false);
    }
    return out;
  }
  out["label"] = trayString(trayLabel(item.title));
  // A submenu item is never a check item, and it is not disabled for lacking a handler.
  if (item.submenu) {
    out["children-display"] = trayString("submenu");
  } else {
    // Example: an item with togglesState false and its state on is shown checked; once it goes
    // back to off, its toggle properties disappear and sync reports them as removed.
    if (item.togglesState || item.state != kControlStateOff) {
      out["toggle-type"] = trayString("checkmark");
      out["toggle-state"] = trayInt(trayToggleState(item.state));
    }
    if (!item.handler) out["enabled"] = trayBool(false);
  }
  // Single-character key equivalents only; the model's command key is Ctrl on this desktop.
  if (item.keyEquivalent.size() == 1) {
    out["shortcut"] = TrayValue{TrayValue::Kind::Shortcut, item.keyEquivalent, 0};
  }
  return out;
}

// What makes an item the same one across rebuilds: its kind and title, or for a switch what it
// controls.
std::string keyOf(const MenuItem& item) {
  // Keys per kind, e.g. "separator", "row:Volume", "menu:File", "item:Quit"; syncLevel adds a
  // suffix to duplicates among siblings.
  if (item.isSeparatorItem) return "separator";
  if (item.view) {
    if (const auto& control = item.view->control) {
      // A switch with identifying values {("channel", 2)} gives "switch channel=2"; one without
      // any falls back to its label, e.g. "switch:Wi-Fi", and one with neither is just "switch".
      std::string key = "switch";
      for (const auto& [name, value] : control->identifyingValues())
        key += " " + name + "=" + std::to_string(value);
      if (control->identifyingValues().empty() && item.view->label) {
        key += ":" + item.view->label->stringValue;
      }
      return key;
    }
    return "row:" + (item.view->label ? item.view->label->stringValue : std::string());
  }
  return (item.submenu ? "menu:" : "item:") + item.title;
}

}  // namespace

TrayStatusBar::Indicator::~Indicator() {
  // Teardown order: the watch and both registrations go first, each releasing its callback data,
  // then the bus reference taken by g_bus_get_sync.
  if (watcherWatch) g_bus_unwatch_name(watcherWatch);
  if (bus) {
    if (itemRegistration) g_dbus_connection_unregister_object(bus, itemRegistration);
    if (menuRegistration) g_dbus_connection_unregister_object(bus, menuRegistration);
    g_object_unref(bus);
  }
}

std::vector<int> TrayStatusBar::Indicator::syncLevel(int parent, const Menu* menu,
                                                     std::set<int>& seen,
                                                     std::vector<int>& propertiesChanged,
                                                     bool& layoutChanged) {
  // The items there were at this level, by key.
  std::map<std::string, int> before;
  // Only this level's previous children are candidates, so an item that moves to another level
  // gets a new id, and sync drops its old node.
  for (int child : nodes[parent].children)
    before[nodes[child].key] = child;
  std::vector<int> ids;
  std::map<std::string, int> occurrences;
  // A null menu, as for an item without a submenu, is treated as empty, which clears that node's
  // children.
  for (const auto& item : menu ? menu->items : std::vector<std::shared_ptr<MenuItem>>{}) {
    std::string key = keyOf(*item);
    // Repeated keys are numbered in order: three separators give "separator", "separator#1" and
    // "separator#2", so siblings with equal keys keep distinct ids as long as their order holds.
    if (const int n = occurrences[key]++; n > 0) key += "#" + std::to_string(n);
    int id = 0;
    if (auto found = before.find(key); found != before.end()) {
      id = found->second;
    } else {
      // A new node takes the next id and records its key and parent; its properties start empty,
      // so the comparison below always lists it as changed.
      id = nextId++;
      nodes[id].key = key;
      nodes[id].parent = parent;
    }
    // Every id kept is recorded in seen, which sync uses to erase the nodes that did not come
    // back.
    seen.insert(id);
    TrayNode& node = nodes[id];
    node.item = item;
    // The model pointers are refreshed on every sync, even for reused ids, so a click reaches the
    // current item rather than one the rebuilt menu replaced.
    node.control = item->view ? item->view->control : nullptr;
    TrayProperties properties = propertiesOf(*item);
    if (properties != node.properties) {
      node.properties = std::move(properties);
      propertiesChanged.push_back(id);
    }
    // The recursion numbers and compares the submenu's items the same way, adding to the same
    // seen, propertiesChanged and layoutChanged.
    std::vector<int> children =
        syncLevel(id, item->submenu.get(), seen, propertiesChanged, layoutChanged);
    TrayNode& again = nodes[id];
    // Order counts: the same child ids in a new order also mark the layout as changed.
    if (children != again.children) {
      again.children = std::move(children);
      layoutChanged = true;
    }
    ids.push_back(id);
  }
  return ids;
}

bool TrayStatusBar::Indicator::sync() {
  syncPending = false;
  // The root is seen from the start, so the erase loop below keeps it.
  std::set<int> seen = {0};
  std::vector<int> propertiesChanged;
  bool layoutChanged = false;
  std::vector<int> top = syncLevel(0, item->menu().get(), seen, propertiesChanged, layoutChanged);
  if (top != nodes[0].children) {
    nodes[0].children = std::move(top);
    layoutChanged = true;
  }
  // Nodes not reached in this pass, and with them all their descendants, are erased; their ids are
  // not reused because nextId only grows.
  for (auto it = nodes.begin(); it != nodes.end();) {
    if (seen.count(it->first)) {
      ++it;
    } else {
      it = nodes.erase(it);
      layoutChanged = true;
    }
  }
  // Without a bus nothing is announced, but the caller still learns whether anything changed.
  if (!bus) return layoutChanged || !propertiesChanged.empty();
  // When the layout changed, only LayoutUpdated is sent, with a bumped revision; property changes
  // from the same pass are not sent separately, since GetLayout returns current properties along
  // with the tree.
  if (layoutChanged) {
    ++revision;
    // The signal names the root (parent 0) as the part that changed.
    g_dbus_connection_emit_signal(bus, nullptr, menuPath.c_str(), kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision, 0), nullptr);
  } else if (!propertiesChanged.empty()) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    // Each changed item is sent with all its current properties (an empty names set means no
    // filter), plus the optional properties it lacks.
    for (int id : propertiesChanged) {
      g_variant_builder_add_value(&updated, properties(id, {}));
      // Properties an item no longer has go back to their defaults.
      GVariantBuilder gone;
      g_variant_builder_init(&gone, G_VARIANT_TYPE("as"));
      // Example: an item that no longer toggles and now has a handler lists toggle-type,
      // toggle-state and enabled here, and shortcut too if it has none.
      for (const char* name : {"toggle-type", "toggle-state", "enabled", "shortcut"}) {
        if (!nodes[id].properties.count(name)) g_variant_builder_add(&gone, "s", name);
      }
      g_variant_builder_add(&removed, "(ias)", id, &gone);
    }
    g_dbus_connection_emit_signal(bus, nullptr, menuPath.c_str(), kMenuInterface,
                                  "ItemsPropertiesUpdated",
                                  g_variant_new("(a(ia{sv})a(ias))", &updated, &removed), nullptr);
  }
  return layoutChanged || !propertiesChanged.empty();
}

GVariant* TrayStatusBar::Indicator::properties(int id, const std::set<std::string>& names) const {
  // Callers pass only ids present in nodes; at would throw for any other id.
  const TrayNode& node = nodes.at(id);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : node.properties) {
    // An empty names set returns every property; otherwise only the requested ones are returned,
    // and names the node lacks are simply absent.
    if (!names.empty() && !names.count(name)) continue;
    g_variant_builder_add(&builder, "{sv}", name.c_str(), value.toVariant());
  }
  return g_variant_new("(ia{sv})", id, &builder);
}

GVariant* TrayStatusBar::Indicator::layout(int id, int depth,
                                           const std::set<std::string>& names) const {
  const TrayNode& node = nodes.at(id);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : node.properties) {
    if (!names.empty() && !names.count(name)) continue;
    g_variant_builder_add(&props, "{sv}", name.c_str(), value.toVariant());
  }
  // The root has no stored properties; it always declares itself a submenu, even when names
  // filters everything else out.
  if (id == 0)
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // depth counts the levels left: any negative value means the whole subtree, 0 means no children,
  // and 2 means children and grandchildren, each child getting depth - 1.
  if (depth != 0) {
    for (int child : node.children)
      g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
  }
  return g_variant_new("(ia{sv}av)", id, &props, &children);
}

bool TrayStatusBar::Indicator::click(int id) {
  auto found = nodes.find(id);
  // The root cannot be clicked; unknown ids and nodes whose model objects are gone answer false.
  if (id == 0 || found == nodes.end()) return false;
  // A switch takes precedence over its row item, so the switch flips and sends its own action.
  if (auto control = found->second.control.lock()) {
    control->performClick();
  } else if (auto menuItem = found->second.item.lock()) {
    menuItem->performAction();
  } else {
    return false;
  }
  return true;
}

void TrayStatusBar::Indicator::emitItem(const char* signal, GVariant* parameters) const {
  // parameters may be null for signals without arguments, as with NewIcon.
  if (bus) {
    g_dbus_connection_emit_signal(bus, nullptr, itemPath.c_str(), kItemInterface, signal,
                                  parameters, nullptr);
  }
}

void TrayStatusBar::Indicator::registerWithWatcher() const {
  if (!bus) return;
  // Asynchronous call without a reply handler, so a failure is ignored, and the name watch calls
  // this again when a watcher appears. The watcher's bus name doubles as its interface name.
  g_dbus_connection_call(bus, kStatusNotifierWatcherName, "/StatusNotifierWatcher",
                         kStatusNotifierWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", itemPath.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, nullptr, nullptr);
}

namespace {

GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer user) {
  auto* data = static_cast<TrayCallbackData*>(user);
  // Nothing is read from the indicator once the bar is gone.
  const auto bar = data->bar.lock();
  if (!bar) return nullptr;
  const TrayStatusBar::Indicator& indicator = *data->indicator;
  const std::string name = property;
  // Category, Status and WindowId are fixed. The icon is given by name and folder, never as
  // pixels, so IconPixmap is an empty array.
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(indicator.id.c_str());
  if (name == "Title") return g_variant_new_string(indicator.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string(indicator.iconName.c_str());
  if (name == "IconThemePath") return g_variant_new_string(indicator.iconThemePath.c_str());
  if (name == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  // The tooltip has no icon, the title as its heading and no body.
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         indicator.title.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "Menu") return g_variant_new_object_path(indicator.menuPath.c_str());
  // Any other declared property, such as OverlayIconName or AttentionIconName, reads as an empty
  // string.
  return g_variant_new_string("");
}

// Every item method (Activate, SecondaryActivate, ContextMenu, Scroll) gets an empty reply and
// changes nothing.
void onItemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  // The item is a menu: opening it is the tray host's, and it announces that with AboutToShow.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer) {
  const std::string name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  // The only other declared property, IconThemePath, is an empty string array.
  return g_variant_new_strv(nullptr, 0);
}

void returnUnknownId(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "The ID supplied %d does not refer to a menu item we have",
                                        id);
}

std::set<std::string> namesOf(GVariant* strv) {
  std::set<std::string> names;
  gsize n = 0;
  // g_variant_get_strv hands back a new array of pointers into strv's own strings, so only the
  // array is freed, and strv must stay alive until the strings are copied.
  const gchar** values = g_variant_get_strv(strv, &n);
  for (gsize i = 0; i < n; ++i)
    names.insert(values[i]);
  g_free(values);
  return names;
}

}  // namespace

void TrayStatusBar::handleMenuCall(Indicator& indicator, const std::string& method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation) {
  // Opening the menu (or a submenu) counts as a click on the item's button, which may rebuild
  // the menu; the exported one is brought up to date before the answer says whether it changed.
  auto aboutToShow = [&](int id) {
    // Only opening the root clicks the status item, which is found among the bar's items by
    // comparing pointers with indicator.item.
    if (id == 0) {
      for (const auto& item : items()) {
        if (item.get() == indicator.item) item->performClick();
      }
    }
    // sync clears syncPending, so a deferred sync queued earlier then does nothing.
    return indicator.sync();
  };
  if (method == "GetLayout") {
    gint parent = 0, depth = -1;
    GVariant* names = nullptr;
    // The @as reference is released once namesOf has copied its strings.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const auto wanted = namesOf(names);
    g_variant_unref(names);
    // An unknown parent is an error; a depth of -1 from the host returns the whole subtree,
    // because layout keeps passing -1 down.
    if (!indicator.nodes.count(parent)) return returnUnknownId(invocation, parent);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", indicator.revision,
                                                        indicator.layout(parent, depth, wanted)));
  } else if (method == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const auto wanted = namesOf(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // Ids unknown to the indicator are skipped without an error, so the answer may hold fewer
    // entries than were asked for.
    const gint32* list =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i) {
      if (auto found = indicator.nodes.find(list[i]); found != indicator.nodes.end()) {
        g_variant_builder_add_value(&out, indicator.properties(found->first, wanted));
      }
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (method == "GetProperty") {
    gint id = 0;
    const gchar* name = nullptr;
    // &s borrows the name from parameters, valid for the rest of this call.
    g_variant_get(parameters, "(i&s)", &id, &name);
    auto found = indicator.nodes.find(id);
    if (found == indicator.nodes.end()) return returnUnknownId(invocation, id);
    auto value = found->second.properties.find(name);
    // Asking for a property the item does not carry, e.g. toggle-state on a plain item, is an
    // error rather than a default.
    if (value == found->second.properties.end()) {
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                   G_DBUS_ERROR_INVALID_ARGS,
                                                   "The item %d has no property %s", id, name);
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(v)", value->second.toVariant()));
  } else if (method == "Event" || method == "EventGroup") {
    std::vector<std::pair<int, std::string>> events;
    if (method == "Event") {
      gint id = 0;
      const gchar* event = nullptr;
      // Passing null for the data and timestamp skips them.
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      events.emplace_back(id, event);
    } else {
      GVariantIter* iter = nullptr;
      g_variant_get(parameters, "(a(isvu))", &iter);
      gint id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      while (g_variant_iter_next(iter, "(i&svu)", &id, &event, &data, &timestamp)) {
        events.emplace_back(id, event);
        // Each data value is a new reference from the iterator and is released here; event is
        // borrowed from the parameters.
        g_variant_unref(data);
      }
      g_variant_iter_free(iter);
    }
    std::vector<gint32> errors;
    // Events run in order; any event name other than clicked or opened is accepted and ignored.
    for (const auto& [id, event] : events) {
      if (!indicator.nodes.count(id)) {
        errors.push_back(id);
      } else if (event == "clicked") {
        indicator.click(id);
      } else if (event == "opened") {
        aboutToShow(id);
      }
    }
    // A single Event with an unknown id answers with an error and returns before a sync is
    // scheduled; EventGroup lists the unknown ids instead and still schedules one.
    if (method == "Event") {
      if (!errors.empty()) return returnUnknownId(invocation, errors.front());
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, errors.data(),
                                                           errors.size(), sizeof(gint32))));
    }
    // What the click changed shows once its action is done.
    scheduleSync(indicator);
  } else if (method == "AboutToShow") {
    gint id = 0;
    g_variant_get(parameters, "(i)", &id);
    // The answer is whether sync changed anything, which is what needUpdate reports.
    if (!indicator.nodes.count(id)) return returnUnknownId(invocation, id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", aboutToShow(id)));
  } else if (method == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    gsize n = 0;
    const gint32* list =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    // The ids are copied out before ids is released, since list points into its data.
    std::vector<gint32> wanted(list, list + n);
    g_variant_unref(ids);
    std::vector<gint32> updates, errors;
    for (gint32 id : wanted) {
      if (!indicator.nodes.count(id)) {
        errors.push_back(id);
      } else if (aboutToShow(id)) {
        updates.push_back(id);
      }
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, updates.data(),
                                                            updates.size(), sizeof(gint32)),
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, errors.data(),
                                                            errors.size(), sizeof(gint32))));
  } else {
    // Any other method name is refused as unknown.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No method %s", method.c_str());
  }
}

namespace {

void onMenuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
  auto* data = static_cast<TrayCallbackData*>(user);
  // The cast relies on the weak reference having been taken from a TrayStatusBar in indicatorFor.
  auto bar = std::static_pointer_cast<TrayStatusBar>(data->bar.lock());
  if (!bar) {
    // Once the bar is gone, a call gets an error instead of reaching a destroyed indicator.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                          "The menu is gone");
    return;
  }
  bar->handleMenuCall(*data->indicator, method, parameters, invocation);
}

}  // namespace

TrayStatusBar::TrayStatusBar(std::string id, std::string title)
    : id_(std::move(id)), title_(std::move(title)) {}

TrayStatusBar::~TrayStatusBar() = default;

TrayStatusBar::Indicator& TrayStatusBar::indicatorFor(const StatusItem& item) {
  // One indicator per StatusItem, found by address; the first call for an item creates and
  // registers it.
  for (auto& indicator : indicators_) {
    if (indicator->item == &item) return *indicator;
  }
  auto indicator = std::make_unique<Indicator>();
  indicator->item = &item;
  // Example: with id_ "tray.demo", the first indicator is "tray.demo", the second "tray.demo-2"
  // and the third "tray.demo-3".
  indicator->id = indicators_.empty() ? id_ : id_ + "-" + std::to_string(indicators_.size() + 1);
  indicator->title = title_;
  std::string element = indicator->id;
  // D-Bus object path elements allow only ASCII letters, digits and underscores, so every other
  // character becomes '_': "tray.demo-2" gives the path "/StatusNotifierItem/tray_demo_2".
  for (char& c : element) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) c = '_';
  }
  indicator->itemPath = "/StatusNotifierItem/" + element;
  indicator->menuPath = indicator->itemPath + "/Menu";
  // Creates the root node, which sync never erases.
  indicator->nodes[0].key = "root";

  GError* error = nullptr;
  // On failure the error is dropped, and the indicator stays without a bus: it keeps working but
  // is not published.
  indicator->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (indicator->bus) {
    // Parsed once and shared by all indicators; only the first interface of each node is
    // registered.
    static GDBusNodeInfo* itemInfo = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static GDBusNodeInfo* menuInfo = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    static const GDBusInterfaceVTable itemVTable = {onItemMethod, onItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuVTable = {onMenuMethod, onMenuProperty, nullptr, {}};
    // Each registration and the watch gets its own TrayCallbackData with a weak reference, freed
    // by its own destroy notify, so none of them keeps the bar alive. weak_from_this yields an
    // empty reference unless the bar is owned by a shared_ptr, and then every callback does
    // nothing.
    const std::weak_ptr<StatusBar> weak = weak_from_this();
    indicator->itemRegistration = g_dbus_connection_register_object(
        indicator->bus, indicator->itemPath.c_str(), itemInfo->interfaces[0], &itemVTable,
        new TrayCallbackData{weak, indicator.get()}, deleteTrayCallbackData, nullptr);
    indicator->menuRegistration = g_dbus_connection_register_object(
        indicator->bus, indicator->menuPath.c_str(), menuInfo->interfaces[0], &menuVTable,
        new TrayCallbackData{weak, indicator.get()}, deleteTrayCallbackData, nullptr);
    // Registers with the tray host now and whenever one (re)appears on the bus.
    indicator->watcherWatch = g_bus_watch_name_on_connection_with_closures(
        indicator->bus, kStatusNotifierWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        g_cclosure_new(G_CALLBACK(+[](GDBusConnection*, const gchar*, const gchar*, gpointer user) {
                         auto* data = static_cast<TrayCallbackData*>(user);
                         // Runs when the watcher's name gains an owner, including an owner already
                         // present when the watch starts; no handler is given for the name
                         // vanishing.
                         if (auto bar = data->bar.lock()) data->indicator->registerWithWatcher();
                       }),
                       new TrayCallbackData{weak, indicator.get()},
                       [](gpointer data, GClosure*) { deleteTrayCallbackData(data); }),
        nullptr);
  }
  // The indicator lives in a unique_ptr, so the address handed to the callbacks stays valid while
  // indicators_ grows.
  indicators_.push_back(std::move(indicator));
  return *indicators_.back();
}

void TrayStatusBar::itemAppearanceDidChange(const StatusItem& item) {
  Indicator& indicator = indicatorFor(item);
  const auto* button = item.button();
  // Without a button or image, the icon name and folder are cleared, and NewIcon is still sent.
  if (!button || !button->image()) {
    indicator.iconName.clear();
    indicator.iconThemePath.clear();
  } else {
    // The tray host looks the icon up by name in the given folder.
    const auto& file = button->image()->file;
    // Example: an image file "/opt/demo/icons/IconMenu.png" gives iconName "IconMenu" and
    // iconThemePath "/opt/demo/icons".
    indicator.iconName = file.stem().string();
    indicator.iconThemePath = file.parent_path().string();
  }
  indicator.emitItem("NewIcon");
}

void TrayStatusBar::menuDidChange(const StatusItem& item) {
  // A menu change is never exported right away, only through the deferred sync.
  scheduleSync(indicatorFor(item));
}

void TrayStatusBar::scheduleSync(Indicator& indicator) {
  // Deferred to a task of its own: the change may come from inside an action of the menu being
  // replaced. Several changes make one update.
  if (indicator.syncPending) return;
  indicator.syncPending = true;
  // The task captures a weak reference to the bar and the item's address rather than the
  // indicator, and finds the indicator again when it runs.
  std::weak_ptr<StatusBar> weak = weak_from_this();
  const StatusItem* item = indicator.item;
  DispatchQueue::main()->async([weak, item] {
    auto bar = std::static_pointer_cast<TrayStatusBar>(weak.lock());
    if (!bar) return;
    for (auto& indicator : bar->indicators_) {
      // Skipped when a sync has already run since scheduling, because that sync cleared
      // syncPending.
      if (indicator->item == item && indicator->syncPending) indicator->sync();
    }
  });
}

}  // namespace platform
