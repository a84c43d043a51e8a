// Alerts as GTK dialogs on the desktop.
#pragma once

#include "platform/desktop/Alert.h"

namespace platform {

// Shows the alert as a modal GTK message dialog and waits for the answer in GTK's own nested
// loop. The message is the dialog's primary text and the informative text its secondary text;
// the buttons are in the dialog's button row with the first (default) one at the end, where the
// desktop puts the affirmative answer. A key equivalent chooses its button (Return the first,
// Escape the one with Escape as its key equivalent, else the last); closing the window counts as
// Escape. The suppression check box sits under the texts, in the small font when its control
// size is small. Needs GTK initialised (DesktopSession.h). Main thread.
class GtkAlertPresenter final : public AlertPresenter {
 protected:
  ModalResponse present(Alert& alert) override;
};

}  // namespace platform
