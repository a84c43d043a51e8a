/*
 * Works out which button Escape chooses. `SimulatedAlertPresenter` answers alerts from a first-in,
 * first-out queue of scripted answers and keeps a copy of each alert it is shown.
 */
#include "platform/desktop/AlertSimulated.h"

namespace platform {

ModalResponse escapeResponse(const Alert& alert) {
  const auto& buttons = alert.buttons();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i].keyEquivalent == kEscapeKeyEquivalent) {
      return kAlertFirstButtonReturn + static_cast<ModalResponse>(i);
    }
  }
  // With three buttons and none on Escape this is 1000 + 3 - 1 = 1002, the last one.
  return kAlertFirstButtonReturn + static_cast<ModalResponse>(buttons.size()) - 1;
}

void SimulatedAlertPresenter::enqueueAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(answer);
}

std::vector<Alert> SimulatedAlertPresenter::shownAlerts() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

ModalResponse SimulatedAlertPresenter::present(Alert& alert) {
  std::lock_guard lock(mutex_);
  // Copied before the suppression state changes, so `shownAlerts` holds the state the alert was
  // shown with.
  shown_.push_back(alert);
  if (answers_.empty()) return escapeResponse(alert);
  const Answer answer = answers_.front();
  answers_.pop_front();
  // A scripted suppression state is ignored for alerts without the box.
  if (alert.showsSuppressionButton) alert.suppressionButton.state = answer.suppressionState;
  return answer.response;
}

}  // namespace platform
