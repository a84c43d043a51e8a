#include "platform/desktop/AlertGtk.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <string>

#include "platform/desktop/AlertSimulated.h"
#include "platform/desktop/GLibRunLoop.h"
#include "platform/runtime/Dispatch.h"

namespace platform {
namespace {

// The n-th button answers n; GTK's own response ids are negative.
constexpr gint kNoButtonChosen = -1000;

struct AlertKeys {
  const Alert* alert;
  gint escapeIndex;
  // The button chosen; kNoButtonChosen until then.
  gint response = kNoButtonChosen;
};

void onAlertResponse(GtkDialog*, gint response, gpointer data) {
  auto* keys = static_cast<AlertKeys*>(data);
  // Closed by the window manager (or destroyed): Escape's answer.
  if (response == GTK_RESPONSE_DELETE_EVENT || response == GTK_RESPONSE_NONE) {
    response = keys->escapeIndex;
  }
  if (response >= 0 && response < static_cast<gint>(keys->alert->buttons().size())) {
    keys->response = response;
  }
}

std::string alertMnemonicText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// The character a key press stands for as a key equivalent: "\r" for Return, "\x1b" for Escape.
std::string keyEquivalentOf(const GdkEventKey* event) {
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return "\r";
    case GDK_KEY_Escape:
      return kEscapeKeyEquivalent;
    default:
      break;
  }
  const gunichar c = gdk_keyval_to_unicode(event->keyval);
  if (c == 0 || c >= 0x80) return {};
  return std::string(1, static_cast<char>(c));
}

gboolean onAlertKeyPress(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
  const auto* keys = static_cast<const AlertKeys*>(data);
  // Shortcuts with Ctrl or Alt belong to the focused widget.
  if (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
  const std::string key = keyEquivalentOf(event);
  if (key.empty()) return FALSE;
  const auto& buttons = keys->alert->buttons();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i].keyEquivalent == key) {
      gtk_dialog_response(GTK_DIALOG(dialog), static_cast<gint>(i));
      return TRUE;
    }
  }
  if (key == kEscapeKeyEquivalent) {
    gtk_dialog_response(GTK_DIALOG(dialog), keys->escapeIndex);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

ModalResponse GtkAlertPresenter::present(Alert& alert) {
  const auto& buttons = alert.buttons();
  const gint escapeIndex = static_cast<gint>(escapeResponse(alert) - kAlertFirstButtonReturn);

  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
  // Ours until the end, even if something destroys the window while it runs.
  g_object_ref(dialog);
  if (!alert.informativeText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informativeText.c_str());
  }
  for (std::size_t n = buttons.size(); n > 0; --n) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), alertMnemonicText(buttons[n - 1].title).c_str(),
                          static_cast<gint>(n - 1));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);

  GtkWidget* suppression = nullptr;
  if (alert.showsSuppressionButton) {
    suppression = gtk_check_button_new_with_mnemonic(
        alertMnemonicText(alert.suppressionButton.title).c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(suppression),
                                 alert.suppressionButton.state == kControlStateOn);
    const double points = alert.suppressionButton.controlSize == kControlSizeSmall
                              ? alert.suppressionButton.fontSize
                              : 0.0;
    if (points > 0) {
      GtkCssProvider* css = gtk_css_provider_new();
      const std::string rule = "* { font-size: " + std::to_string(points) + "pt; }";
      gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(suppression));
      gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                       suppression, FALSE, FALSE, 0);
  }

  AlertKeys keys{&alert, escapeIndex};
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(onAlertKeyPress), &keys);
  g_signal_connect(dialog, "response", G_CALLBACK(onAlertResponse), &keys);
  gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show_all(dialog);

  // Our run loop, not a nested GLib one, waits for the answer: the main queue and the signal
  // handlers stay served, so that a signal can end the application while the dialog is up.
  const bool attached = isGLibAttachedToMainRunLoop();
  // Without the run loop serving GLib, GLib is iterated here, woken on every interval.
  const guint tick = attached
                         ? 0
                         : g_timeout_add(
                               static_cast<guint>(kModalServiceInterval.count()),
                               [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool cancelled = false;
  while (keys.response == kNoButtonChosen) {
    if ((cancelled = shouldCancel())) break;
    if (attached) {
      RunLoop::main().runFor(kModalServiceInterval);
    } else {
      g_main_context_iteration(nullptr, TRUE);
      RunLoop::main().runPending();
    }
  }
  if (tick) g_source_remove(tick);
  const gint response = cancelled ? escapeIndex : keys.response;
  if (suppression && cancelled) {
    alert.suppressionButton.state = kControlStateOff;
  } else if (suppression) {
    alert.suppressionButton.state = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(suppression))
                                        ? kControlStateOn
                                        : kControlStateOff;
  }
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  return kAlertFirstButtonReturn + response;
}

}  // namespace platform
