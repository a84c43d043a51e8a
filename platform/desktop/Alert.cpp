/*
 * Adds buttons to alerts, and wraps every subclass's `present` so that an alert always has a
 * button and, when tracing is on, its texts, buttons and answer are recorded.
 */
#include "platform/desktop/Alert.h"

#include "platform/desktop/Application.h"
#include "platform/runtime/Trace.h"

namespace platform {

std::size_t Alert::addButtonWithTitle(std::string title) {
  // Only the button added first gets Return.
  AlertButton button{std::move(title), buttons_.empty() ? "\r" : ""};
  buttons_.push_back(std::move(button));
  // The third button added gets index 2, and its response is 1000 + 2 = 1002.
  return buttons_.size() - 1;
}

// Without a condition set, alerts close once the shared application is terminated.
AlertPresenter::AlertPresenter() : cancel_([] { return Application::shared()->isTerminated(); }) {}

ModalResponse AlertPresenter::runModal(Alert& alert) {
  if (alert.buttons().empty()) alert.addButtonWithTitle("OK");
  const ModalResponse response = present(alert);
  if (Trace::isEnabled()) {
    TraceEvent event = Trace::call("alert");
    event["message"] = alert.messageText;
    event["informative"] = alert.informativeText;
    TraceEvent buttons = TraceEvent::array();
    for (const auto& button : alert.buttons())
      buttons.push_back(button.title);
    event["buttons"] = buttons;
    event["showsSuppressionButton"] = alert.showsSuppressionButton;
    event["response"] = response;
    // The suppression state is traced only when the box was shown.
    if (alert.showsSuppressionButton) event["suppression"] = alert.suppressionButton.state;
    Trace::record(event);
  }
  return response;
}

}  // namespace platform
