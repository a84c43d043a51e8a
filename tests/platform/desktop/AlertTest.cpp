/*
 * Drives the terminal alert presenter through a pipe. Each case writes an answer script and closes
 * the write end so reading ends in end-of-file. It then checks the chosen button, the suppression
 * box and what input was left unread. The question lists the buttons numbered with their key
 * equivalents, and the box question follows only once a button was chosen. A second test keeps the
 * pipe open, so only the cancel condition can end the question.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/desktop/AlertTerminal.h"
#include "platform/runtime/Dispatch.h"

namespace platform {
namespace {

// The second button answers to Escape and the listing shows the first as Return, so an empty line
// or ESC picks a button without typing its number.
Alert moveLikeAlert() {
  Alert alert;
  alert.messageText = "Move?";
  alert.informativeText = "Why.";
  alert.addButtonWithTitle("Move");
  alert.addButtonWithTitle("Do Not Move");
  alert.buttons()[1].keyEquivalent = kEscapeKeyEquivalent;
  alert.showsSuppressionButton = true;
  return alert;
}

TEST(TerminalAlertTest, TheAnswerLineChoosesTheButtonAndTheBox) {
  struct {
    const char* input;
    ModalResponse response;
    int suppression;
    const char* rest;  // what is left unread
    bool asksForTheBox;
  } cases[] = {
      {"1\n\nnext\n", kAlertFirstButtonReturn, kControlStateOff, "next\n", true},
      {"\nn\n", kAlertFirstButtonReturn, kControlStateOff, "", true},
      {"2\ny\nnext\n", kAlertSecondButtonReturn, kControlStateOn, "next\n", true},
      {" do not MOVE \nYes\n", kAlertSecondButtonReturn, kControlStateOn, "", true},
      {"\x1b\n\n", kAlertSecondButtonReturn, kControlStateOff, "", true},
      {"maybe\n3\n1\n\n", kAlertFirstButtonReturn, kControlStateOff, "", true},
      // The end of input at the question ends the alert: nothing more is asked.
      {"", kAlertSecondButtonReturn, kControlStateOff, "", false},
      {"maybe\n", kAlertSecondButtonReturn, kControlStateOff, "", false},
      {"2", kAlertSecondButtonReturn, kControlStateOff, "", true},
  };
  // In the cases, a number or a trimmed, case-insensitive title chooses a button, an empty line
  // picks the first and ESC the second, and "maybe" or "3" are asked again. End-of-file before any
  // answer gives Escape's button, while "2" without a newline still counts as an answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = c.input;
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    std::ostringstream out;
    TerminalAlertPresenter presenter(fds[0], out);
    Alert alert = moveLikeAlert();
    EXPECT_EQ(presenter.runModal(alert), c.response);
    EXPECT_EQ(alert.suppressionButton.state, c.suppression);
    // What the presenter did not consume stays in the pipe; "next\n" left over shows it read no
    // further than the lines it needed.
    char rest[64] = {};
    const ssize_t n = ::read(fds[0], rest, sizeof rest);
    // read returns 0 at end-of-file, so n is clamped before building the string.
    EXPECT_EQ(std::string(rest, n > 0 ? n : 0), c.rest);
    ::close(fds[0]);
    EXPECT_NE(out.str().find("Move?\nWhy.\n  1) Move (Return)\n  2) Do Not Move (Escape)\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("Do not show this message again? [y/N]") != std::string::npos,
              c.asksForTheBox)
        << out.str();
  }
}

// The cancel condition (the application ending on a signal) closes a question nobody answers:
// Escape's answer, the box unticked, nothing more asked. Main-queue work runs meanwhile.
TEST(TerminalAlertTest, TheCancelConditionClosesTheQuestion) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::ostringstream out;
  TerminalAlertPresenter presenter(fds[0], out);
  bool cancelled = false;
  // fds[1] stays open, so the read never sees end-of-file and the condition is the only way out.
  presenter.setCancelCondition([&] { return cancelled; });
  DispatchQueue::main()->async([&] { cancelled = true; });
  Alert alert = moveLikeAlert();
  // The box starts ticked to show that a cancelled question resets it.
  alert.suppressionButton.state = kControlStateOn;
  EXPECT_EQ(presenter.runModal(alert), kAlertSecondButtonReturn);
  EXPECT_EQ(alert.suppressionButton.state, kControlStateOff);
  EXPECT_EQ(out.str().find("[y/N]"), std::string::npos) << out.str();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace platform
