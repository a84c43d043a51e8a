/*
 * Tests the GTK presenter of an alert by running the same two-button alert with a suppression box
 * modally and answering it from an idle callback on GLib's loop. The callback finds the visible
 * message dialog, reads its texts and acts on it by clicking labelled buttons, sending key presses
 * or giving a response directly. Once the modal run returns, each test checks the returned
 * response, the box's state and that no dialog is still shown.
 */
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

#include "desktop/DesktopTestSupport.h"
#include "platform/desktop/AlertGtk.h"

namespace platform {
namespace {

// With `escapeKey` false no button carries Escape, so the Escape case can check that Escape still
// gives the second button's answer. The underscore in "Do_Not Move" lets the tests check that it
// is shown literally rather than read as a mnemonic.
Alert moveAlertForGtk(bool escapeKey) {
  Alert alert;
  alert.messageText = "Move to Applications folder?";
  alert.informativeText = "Please move this app.";
  alert.addButtonWithTitle("Move to Applications Folder");
  alert.addButtonWithTitle("Do_Not Move");
  if (escapeKey) alert.buttons()[1].keyEquivalent = kEscapeKeyEquivalent;
  alert.showsSuppressionButton = true;
  alert.suppressionButton.controlSize = kControlSizeSmall;
  alert.suppressionButton.fontSize = kSmallSystemFontSize;
  return alert;
}

// Scans every toplevel and keeps the last visible message dialog, or null. Only the list is freed,
// since it holds no references to the windows.
GtkWidget* shownDialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Depth-first and parent first, so the dialog itself is always `out[0]`.
void collectWidgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next)
      collectWidgets(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

// The dialog's button or check box labelled `text` (mnemonics as the user reads them).
GtkWidget* dialogButton(GtkWidget* dialog, const std::string& text) {
  std::vector<GtkWidget*> widgets;
  collectWidgets(dialog, widgets);
  for (GtkWidget* widget : widgets) {
    if (!GTK_IS_BUTTON(widget)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    // A button matches only when its direct child is a label. Labels placed deeper inside a box
    // are never found.
    if (child && GTK_IS_LABEL(child) && gtk_label_get_text(GTK_LABEL(child)) == text) {
      return widget;
    }
  }
  return nullptr;
}

// Delivers a synthetic key press straight to the dialog's widget, bypassing the X server.
void pressKey(GtkWidget* dialog, guint keyval) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // The event takes its own reference on the window, which `gdk_event_free` releases below.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
  event->key.keyval = keyval;
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  // Key events carry a keyboard device, as real ones do.
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(dialog, event);
  gdk_event_free(event);
}

// Shows the alert and, once the dialog is on screen, lets `user` act on it from GLib's loop.
ModalResponse answerAlert(Alert& alert, std::function<void(GtkWidget*)> user,
                          std::function<bool()> cancelCondition = nullptr) {
  // Lives in this frame; `runModal` below blocks while serving the loop, so the idle source fires
  // while `pending` exists.
  struct Pending {
    std::function<void(GtkWidget*)> user;
  } pending{std::move(user)};
  g_idle_add(
      [](gpointer data) -> gboolean {
        GtkWidget* dialog = shownDialog();
        // The dialog may not be mapped yet on the first idle passes, so the source stays until one
        // is visible and then runs `user` exactly once.
        if (!dialog) return G_SOURCE_CONTINUE;
        static_cast<Pending*>(data)->user(dialog);
        return G_SOURCE_REMOVE;
      },
      &pending);
  GtkAlertPresenter presenter;
  if (cancelCondition) presenter.setCancelCondition(std::move(cancelCondition));
  return presenter.runModal(alert);
}

TEST(GtkAlertTest, TheUsersAnswerChoosesTheButtonAndTheBox) {
  DESKTOP_REQUIRE_GTK();
  struct {
    const char* name;
    bool escapeKey;
    std::function<void(GtkWidget*)> user;
    ModalResponse response;
    int suppression;
  } cases[] = {
      {"first button", true,
       [](GtkWidget* d) {
         gtk_button_clicked(GTK_BUTTON(dialogButton(d, "Move to Applications Folder")));
       },
       kAlertFirstButtonReturn, kControlStateOff},
      {"second button with the box ticked", true,
       [](GtkWidget* d) {
         // Ticking the box before pressing the button is what makes the expected state On.
         gtk_button_clicked(GTK_BUTTON(dialogButton(d, "Do not show this message again")));
         gtk_button_clicked(GTK_BUTTON(dialogButton(d, "Do_Not Move")));
       },
       kAlertSecondButtonReturn, kControlStateOn},
      {"Return", true, [](GtkWidget* d) { pressKey(d, GDK_KEY_Return); }, kAlertFirstButtonReturn,
       kControlStateOff},
      {"Escape", true, [](GtkWidget* d) { pressKey(d, GDK_KEY_Escape); }, kAlertSecondButtonReturn,
       kControlStateOff},
      {"Escape without an Escape button", false, [](GtkWidget* d) { pressKey(d, GDK_KEY_Escape); },
       kAlertSecondButtonReturn, kControlStateOff},
      {"the window closed", true,
       [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT); },
       kAlertSecondButtonReturn, kControlStateOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Alert alert = moveAlertForGtk(c.escapeKey);
    std::string texts;
    // Reads the texts before `c.user` answers, because the dialog is gone once it has.
    const ModalResponse response = answerAlert(alert, [&](GtkWidget* dialog) {
      gchar* primary = nullptr;
      gchar* secondary = nullptr;
      // `g_object_get` returns newly allocated strings, hence the frees.
      g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
      texts = std::string(primary) + "|" + secondary;
      g_free(primary);
      g_free(secondary);
      ASSERT_TRUE(dialogButton(dialog, "Move to Applications Folder"));
      ASSERT_TRUE(dialogButton(dialog, "Do_Not Move")) << "underscores shown as they are";
      c.user(dialog);
    });
    EXPECT_EQ(response, c.response);
    EXPECT_EQ(alert.suppressionButton.state, c.suppression);
    EXPECT_EQ(texts, "Move to Applications folder?|Please move this app.");
    EXPECT_FALSE(shownDialog()) << "the dialog is gone once answered";
  }
}

// The application ends (a signal) while the dialog is up: it closes with Escape's answer and the
// box unticked, though the user had ticked it. The dialog has a window title.
TEST(GtkAlertTest, TheCancelConditionClosesTheDialog) {
  DESKTOP_REQUIRE_GTK();
  Alert alert = moveAlertForGtk(true);
  bool cancelled = false;
  std::string title;
  const ModalResponse response = answerAlert(
      alert,
      [&](GtkWidget* dialog) {
        title = gtk_window_get_title(GTK_WINDOW(dialog));
        gtk_button_clicked(GTK_BUTTON(dialogButton(dialog, "Do not show this message again")));
        // As a signal handler would, from the main queue.
        DispatchQueue::main()->async([&] { cancelled = true; });
      },
      [&] { return cancelled; });
  EXPECT_EQ(response, kAlertSecondButtonReturn);
  EXPECT_EQ(alert.suppressionButton.state, kControlStateOff);
  EXPECT_EQ(title, "Move to Applications folder?");
  EXPECT_FALSE(shownDialog());
}

}  // namespace
}  // namespace platform
