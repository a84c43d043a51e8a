// Alerts asked on the terminal: the texts, the buttons numbered, then one line of input chooses.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "platform/desktop/Alert.h"

namespace platform {

// Prints the alert to `out` and reads the answer from the file descriptor `in`, a byte at a time,
// so that nothing after the answer's line is taken from input that others read later.
//
// A line holding a button's number or title (any case) chooses that button; an empty line
// chooses the first (default) button; Escape, "esc" or the end of input choose the button that
// Escape chooses (the one with Escape as its key equivalent, else the last). Anything else asks
// again. When the alert shows a suppression check box, a second question follows: "y" or "yes"
// ticks it; anything else, or the end of input, leaves it off. The end of input (or the cancel
// condition) at the first question ends the alert there: Escape's answer, the box unticked, and
// no second question.
class TerminalAlertPresenter final : public AlertPresenter {
 public:
  TerminalAlertPresenter(int in, std::ostream& out) : in_(in), out_(out) {}

 protected:
  ModalResponse present(Alert& alert) override;

 private:
  // One line without its line break; nullopt at the end of input with nothing read, or when the
  // cancel condition came to hold while waiting (then `cancelled_` is set).
  std::optional<std::string> readLine();
  // Waits until input can be read (true) or the cancel condition holds (false), serving the main
  // queue meanwhile.
  bool waitForInput();

  bool cancelled_ = false;

  int in_;
  std::ostream& out_;
};

}  // namespace platform
