/*
 * Asks an alert on the terminal. `present` prints the texts and the numbered buttons, then reads
 * answers through `readLine`, which reads one byte at a time and waits in `waitForInput`.
 * `waitForInput` polls in `kModalServiceInterval` steps: it checks the cancel condition before
 * each poll and runs pending main-queue work after each timeout or interruption, so a signal
 * handled on the main queue can end the question. An unmatched answer repeats the prompt; a second
 * question sets the suppression box.
 */
#include "platform/desktop/AlertTerminal.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/desktop/AlertSimulated.h"
#include "platform/runtime/Dispatch.h"

namespace platform {
namespace {

std::string lowercased(std::string text) {
  // The cast to `unsigned char` keeps `tolower` defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmedText(const std::string& text) {
  // Carriage returns are trimmed too, so a line ending in "\r\n" still counts: "  2\r" becomes
  // "2".
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool TerminalAlertPresenter::waitForInput() {
  while (true) {
    if (shouldCancel()) {
      cancelled_ = true;
      return false;
    }
    pollfd ready{in_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(kModalServiceInterval.count()));
    // Readiness includes hang-up, after which `read` returns 0 and the line ends.
    if (polled > 0) return true;
    if (polled < 0 && errno != EINTR) return true;  // the read reports it
    // Timeout or EINTR: serve the main queue, then check the cancel condition again.
    RunLoop::main().runPending();
  }
}

std::optional<std::string> TerminalAlertPresenter::readLine() {
  std::string line;
  bool readAny = false;
  while (true) {
    if (!waitForInput()) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(in_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Zero (end of input) or a read error ends the line.
    if (n <= 0) break;
    readAny = true;
    if (c == '\n') return line;
    line.push_back(c);
  }
  // A last line without a newline is still an answer: "2" followed by end of input returns "2".
  if (!readAny) return std::nullopt;
  return line;
}

ModalResponse TerminalAlertPresenter::present(Alert& alert) {
  const auto& buttons = alert.buttons();
  const ModalResponse onEscape = escapeResponse(alert);
  out_ << "\n" << alert.messageText << "\n";
  if (!alert.informativeText.empty()) out_ << alert.informativeText << "\n";
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    out_ << "  " << (i + 1) << ") " << buttons[i].title;
    if (i == 0) out_ << " (Return)";
    if (kAlertFirstButtonReturn + static_cast<ModalResponse>(i) == onEscape) out_ << " (Escape)";
    out_ << "\n";
  }

  // Escape's answer stays in place when an escape line breaks the loop.
  ModalResponse response = onEscape;
  cancelled_ = false;
  // Set both at end of input and when cancelled; either way the alert ends with Escape's answer.
  bool ended = false;
  while (true) {
    out_ << "Choose 1-" << buttons.size() << ": " << std::flush;
    const auto line = readLine();
    if (!line) {
      out_ << "\n";
      ended = true;
      break;
    }
    const std::string answer = lowercased(trimmedText(*line));
    if (answer.empty()) {
      response = kAlertFirstButtonReturn;
      break;
    }
    if (answer == "\x1b" || answer == "esc" || answer == "escape") break;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // Later buttons win: if button 3 is titled "1", typing "1" chooses button 3, not button 1.
      if (answer == std::to_string(i + 1) || answer == lowercased(buttons[i].title)) chosen = i;
    }
    if (chosen) {
      response = kAlertFirstButtonReturn + static_cast<ModalResponse>(*chosen);
      break;
    }
    out_ << "Please answer with a number from 1 to " << buttons.size() << ".\n";
  }

  // After the first question ended this way, the box is left unticked with no second question.
  if (alert.showsSuppressionButton && ended) {
    alert.suppressionButton.state = kControlStateOff;
  } else if (alert.showsSuppressionButton) {
    out_ << alert.suppressionButton.title << "? [y/N] " << std::flush;
    const auto line = readLine();
    if (!line) out_ << "\n";
    // End of input here answers as "no".
    const std::string answer = line ? lowercased(trimmedText(*line)) : std::string();
    alert.suppressionButton.state =
        (answer == "y" || answer == "yes") ? kControlStateOn : kControlStateOff;
  }
  out_ << std::flush;
  return response;
}

}  // namespace platform
