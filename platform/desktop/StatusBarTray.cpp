#include "platform/desktop/StatusBarTray.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <string>

#include "platform/runtime/Dispatch.h"

namespace platform {

struct TrayStatusBar::Indicator {
  const StatusItem* item = nullptr;
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkAccelGroup* accelGroup = nullptr;
  // The menu shown now; replaced (and destroyed) by every rebuild.
  GtkWidget* menu = nullptr;
  // The root of the exported menu when "about-to-show" was last connected.
  DbusmenuMenuitem* watchedRoot = nullptr;
  bool rebuildPending = false;
};

namespace {

// What one GTK menu item does when chosen; owned by the signal connection.
struct TrayAction {
  std::weak_ptr<StatusBar> bar;
  std::weak_ptr<MenuItem> item;
  std::weak_ptr<Switch> control;
  std::function<void()> afterward;
};

void deleteTrayAction(gpointer data, GClosure*) {
  delete static_cast<TrayAction*>(data);
}

void onTrayItemActivated(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<TrayAction*>(data);
  if (auto control = action->control.lock()) {
    control->performClick();
  } else if (auto item = action->item.lock()) {
    item->performAction();
  }
  if (action->bar.lock() && action->afterward) action->afterward();
}

// GTK reads an underscore as a mnemonic marker; titles are shown as they are.
std::string trayMnemonicText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

GtkWidget* trayMenuItem(const std::string& title, bool check, int state) {
  GtkWidget* widget = check ? gtk_check_menu_item_new_with_mnemonic(trayMnemonicText(title).c_str())
                            : gtk_menu_item_new_with_mnemonic(trayMnemonicText(title).c_str());
  if (check) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), state != kControlStateOff);
    gtk_check_menu_item_set_inconsistent(GTK_CHECK_MENU_ITEM(widget), state == kControlStateMixed);
  }
  return widget;
}

void connectTrayAction(GtkWidget* widget, TrayAction* action) {
  g_signal_connect_data(widget, "activate", G_CALLBACK(onTrayItemActivated), action,
                        deleteTrayAction, GConnectFlags(0));
}

GtkWidget* buildTrayMenu(const Menu& menu, GtkAccelGroup* accelGroup,
                         const std::weak_ptr<StatusBar>& bar,
                         const std::function<void()>& afterward) {
  GtkWidget* gtkMenu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(gtkMenu), accelGroup);
  for (const auto& item : menu.items) {
    GtkWidget* widget = nullptr;
    if (item->isSeparatorItem) {
      widget = gtk_separator_menu_item_new();
    } else if (item->view) {
      const std::string label = rowLabelText(*item->view);
      if (const auto& control = item->view->control) {
        widget = trayMenuItem(label, true, control->state);
        connectTrayAction(widget, new TrayAction{bar, item, control, afterward});
      } else {
        widget = trayMenuItem(label, false, kControlStateOff);
        gtk_widget_set_sensitive(widget, FALSE);
      }
    } else {
      const bool checked = item->state != kControlStateOff && !item->submenu;
      widget = trayMenuItem(item->title, checked, item->state);
      if (item->submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget),
                                  buildTrayMenu(*item->submenu, accelGroup, bar, afterward));
      } else if (item->handler) {
        connectTrayAction(widget, new TrayAction{bar, item, {}, afterward});
      } else {
        gtk_widget_set_sensitive(widget, FALSE);
      }
      // Single-character key equivalents only; ⌘ of the model is Ctrl on this desktop.
      if (item->keyEquivalent.size() == 1) {
        const guint key = gdk_unicode_to_keyval(static_cast<unsigned char>(item->keyEquivalent[0]));
        gtk_widget_add_accelerator(widget, "activate", accelGroup, key, GDK_CONTROL_MASK,
                                   GTK_ACCEL_VISIBLE);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtkMenu), widget);
  }
  gtk_widget_show_all(gtkMenu);
  return gtkMenu;
}

gboolean onTrayAboutToShow(DbusmenuMenuitem*, gpointer data) {
  auto* callback = static_cast<std::function<void()>*>(data);
  (*callback)();
  return FALSE;
}

void deleteTrayCallback(gpointer data, GClosure*) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

TrayStatusBar::TrayStatusBar(std::string id, std::string title)
    : id_(std::move(id)), title_(std::move(title)) {}

TrayStatusBar::~TrayStatusBar() {
  for (auto& indicator : indicators_) {
    if (indicator->watchedRoot) {
      g_signal_handlers_disconnect_matched(indicator->watchedRoot, G_SIGNAL_MATCH_FUNC, 0, 0,
                                           nullptr, reinterpret_cast<gpointer>(onTrayAboutToShow),
                                           nullptr);
      g_object_unref(indicator->watchedRoot);
    }
    GtkWidget* menu = indicator->menu ? GTK_WIDGET(g_object_ref(indicator->menu)) : nullptr;
    g_object_unref(indicator->indicator);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    g_object_unref(indicator->accelGroup);
  }
}

TrayStatusBar::Indicator& TrayStatusBar::indicatorFor(const StatusItem& item) {
  for (auto& indicator : indicators_) {
    if (indicator->item == &item) return *indicator;
  }
  auto indicator = std::make_unique<Indicator>();
  indicator->item = &item;
  indicator->id = indicators_.empty() ? id_ : id_ + "-" + std::to_string(indicators_.size() + 1);
  indicator->indicator =
      app_indicator_new(indicator->id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator->indicator, title_.c_str());
  app_indicator_set_status(indicator->indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator->accelGroup = gtk_accel_group_new();
  indicators_.push_back(std::move(indicator));
  return *indicators_.back();
}

void TrayStatusBar::itemAppearanceDidChange(const StatusItem& item) {
  Indicator& indicator = indicatorFor(item);
  const auto* button = item.button();
  if (!button || !button->image()) {
    app_indicator_set_icon_full(indicator.indicator, "", title_.c_str());
    return;
  }
  // The tray host looks the icon up by name in the given folder.
  const auto& file = button->image()->file;
  app_indicator_set_icon_theme_path(indicator.indicator, file.parent_path().c_str());
  app_indicator_set_icon_full(indicator.indicator, file.stem().c_str(), title_.c_str());
}

void TrayStatusBar::menuDidChange(const StatusItem& item) {
  scheduleRebuild(indicatorFor(item));
}

void TrayStatusBar::scheduleRebuild(Indicator& indicator) {
  // Deferred to a task of its own: the change may come from inside a GTK signal of the menu
  // being replaced, which must not be destroyed under it. Several changes make one rebuild.
  if (indicator.rebuildPending) return;
  indicator.rebuildPending = true;
  std::weak_ptr<StatusBar> weak = weak_from_this();
  const StatusItem* item = indicator.item;
  DispatchQueue::main()->async([weak, item] {
    auto bar = std::static_pointer_cast<TrayStatusBar>(weak.lock());
    if (!bar) return;
    for (auto& indicator : bar->indicators_) {
      if (indicator->item == item) bar->rebuild(*indicator);
    }
  });
}

void TrayStatusBar::rebuild(Indicator& indicator) {
  indicator.rebuildPending = false;
  const StatusItem& item = *indicator.item;
  std::weak_ptr<StatusBar> weak = weak_from_this();
  const StatusItem* itemPointer = &item;
  auto afterward = [weak, itemPointer] {
    auto bar = std::static_pointer_cast<TrayStatusBar>(weak.lock());
    if (bar) bar->scheduleRebuild(bar->indicatorFor(*itemPointer));
  };
  GtkWidget* menu = item.menu() ? buildTrayMenu(*item.menu(), indicator.accelGroup, weak, afterward)
                                : gtk_menu_new();
  // The indicator drops its reference to the old menu; ours keeps it until it is destroyed.
  GtkWidget* old = indicator.menu ? GTK_WIDGET(g_object_ref(indicator.menu)) : nullptr;
  app_indicator_set_menu(indicator.indicator, GTK_MENU(menu));
  indicator.menu = menu;
  if (old) {
    gtk_widget_destroy(old);
    g_object_unref(old);
  }

  // Every new menu has a new exported root; the tray host announces an opening on the root.
  DbusmenuServer* server = nullptr;
  g_object_get(indicator.indicator, "dbus-menu-server", &server, nullptr);
  if (!server) return;
  DbusmenuMenuitem* root = nullptr;
  g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
  g_object_unref(server);
  if (root == indicator.watchedRoot) {
    if (root) g_object_unref(root);
    return;
  }
  if (indicator.watchedRoot) {
    g_signal_handlers_disconnect_matched(indicator.watchedRoot, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onTrayAboutToShow), nullptr);
    g_object_unref(indicator.watchedRoot);
  }
  indicator.watchedRoot = root;
  if (root) {
    auto* callback = new std::function<void()>([weak, itemPointer] {
      auto bar = std::static_pointer_cast<TrayStatusBar>(weak.lock());
      if (bar) bar->aboutToShow(bar->indicatorFor(*itemPointer));
    });
    g_signal_connect_data(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                          G_CALLBACK(onTrayAboutToShow), callback, deleteTrayCallback,
                          GConnectFlags(0));
  }
}

void TrayStatusBar::aboutToShow(Indicator& indicator) {
  for (const auto& item : items()) {
    if (item.get() == indicator.item) item->performClick();
  }
}

}  // namespace platform
