#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/desktop/AlertTerminal.h"

namespace platform {
namespace {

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
  } cases[] = {
      {"1\n\nnext\n", kAlertFirstButtonReturn, kControlStateOff, "next\n"},
      {"\nn\n", kAlertFirstButtonReturn, kControlStateOff, ""},
      {"2\ny\nnext\n", kAlertSecondButtonReturn, kControlStateOn, "next\n"},
      {" do not MOVE \nYes\n", kAlertSecondButtonReturn, kControlStateOn, ""},
      {"\x1b\n\n", kAlertSecondButtonReturn, kControlStateOff, ""},
      {"maybe\n3\n1\n\n", kAlertFirstButtonReturn, kControlStateOff, ""},
      {"", kAlertSecondButtonReturn, kControlStateOff, ""},
      {"2", kAlertSecondButtonReturn, kControlStateOff, ""},
  };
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
    char rest[64] = {};
    const ssize_t n = ::read(fds[0], rest, sizeof rest);
    EXPECT_EQ(std::string(rest, n > 0 ? n : 0), c.rest);
    ::close(fds[0]);
    EXPECT_NE(out.str().find("Move?\nWhy.\n  1) Move (Return)\n  2) Do Not Move (Escape)\n"),
              std::string::npos)
        << out.str();
  }
}

}  // namespace
}  // namespace platform
