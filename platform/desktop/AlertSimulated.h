// Alerts for tests: every alert shown is kept, and the answers are scripted.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/desktop/Alert.h"

namespace platform {

class SimulatedAlertPresenter final : public AlertPresenter {
 public:
  struct Answer {
    ModalResponse response = kAlertFirstButtonReturn;
    // The state the suppression check box is left in (when the alert shows one).
    int suppressionState = kControlStateOff;
  };

  // The answer to the next alert. Alerts beyond the scripted answers are answered as the Escape
  // key would: the button with Escape as its key equivalent, else the last button.
  void enqueueAnswer(Answer answer);
  // Copies of the alerts shown, as they were when shown.
  std::vector<Alert> shownAlerts() const;

 protected:
  ModalResponse present(Alert& alert) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<Alert> shown_;
};

// The response of the button that Escape chooses: the one whose key equivalent is Escape, else
// the last one.
ModalResponse escapeResponse(const Alert& alert);

}  // namespace platform
