// A modal alert: a message, an informative text, buttons (the first is the default one) with
// optional key equivalents, and an optional suppression check box. An `AlertPresenter` runs it
// and answers which button was chosen.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/Menu.h"

namespace platform {

using ModalResponse = long;
// The response of the first button; the n-th button answers kAlertFirstButtonReturn + n - 1.
inline constexpr ModalResponse kAlertFirstButtonReturn = 1000;
inline constexpr ModalResponse kAlertSecondButtonReturn = 1001;
inline constexpr ModalResponse kAlertThirdButtonReturn = 1002;
// How often an alert that waits for its answer looks at its cancel condition and serves the main
// queue.
inline constexpr std::chrono::milliseconds kModalServiceInterval{100};

// The key equivalent of the Escape key.
inline constexpr char kEscapeKeyEquivalent[] = "\x1b";
// Control sizes of the suppression check box's cell.
inline constexpr int kControlSizeRegular = 0;
inline constexpr int kControlSizeSmall = 1;
// The font size of the small system font.
inline constexpr double kSmallSystemFontSize = 11.0;

struct AlertButton {
  std::string title;
  std::string keyEquivalent;
};

struct AlertSuppressionButton {
  std::string title = "Do not show this message again";
  // kControlStateOff or kControlStateOn; the presenter sets it from the user's choice.
  int state = kControlStateOff;
  int controlSize = kControlSizeRegular;
  double fontSize = 13.0;
};

class Alert {
 public:
  std::string messageText;
  std::string informativeText;
  bool showsSuppressionButton = false;
  AlertSuppressionButton suppressionButton;

  // Adds a button and answers its index. The first button gets Return as its key equivalent.
  std::size_t addButtonWithTitle(std::string title);
  std::vector<AlertButton>& buttons() { return buttons_; }
  const std::vector<AlertButton>& buttons() const { return buttons_; }

 private:
  std::vector<AlertButton> buttons_;
};

// Shows alerts to the user. Main thread.
//
// While an alert waits for its answer, the main queue is served (and with it the signal handlers
// of the run loop), so that SIGINT or SIGTERM can end the application; once the cancel condition
// holds (by default: the shared application was terminated) the alert closes with the answer
// Escape gives and the suppression check box unticked.
class AlertPresenter {
 public:
  AlertPresenter();
  virtual ~AlertPresenter() = default;
  // Shows the alert until the user chooses a button; answers its response and leaves the
  // suppression check box's state in the alert. An alert without buttons gets an "OK" one.
  ModalResponse runModal(Alert& alert);

  // Replaces the cancel condition.
  void setCancelCondition(std::function<bool()> condition) { cancel_ = std::move(condition); }

 protected:
  virtual ModalResponse present(Alert& alert) = 0;
  bool shouldCancel() const { return cancel_ && cancel_(); }

 private:
  std::function<bool()> cancel_;
};

}  // namespace platform
