// Drives the running application from text commands, one per line, as a person at the terminal
// or a script would: the status item's click, the menu's switches and items, and attaching or
// detaching simulated screens (with real displays there is nothing to attach by hand). Runs on
// the main thread.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "app/AppDelegate.h"
#include "platform/desktop/DisplayServicesSimulated.h"

namespace glowmark {

class CommandInterface {
 public:
  CommandInterface(std::shared_ptr<AppDelegate> delegate,
                   std::shared_ptr<platform::DisplayServices> displays, std::ostream& out);

  // Runs one command. Mistakes (an unknown command, a bad argument, an item the menu does not
  // have) are reported on the output; nothing else happens then.
  void handleLine(std::string_view line);

  static const char kHelp[];

 private:
  void clickStatusItem();
  void toggleDisplay(std::string_view argument);
  void chooseItem(std::string_view title);
  void chooseOpenAtLogin();
  void attach(std::string_view argument);
  void detach(std::string_view argument);
  void listDisplays();

  std::shared_ptr<AppDelegate> delegate_;
  std::shared_ptr<platform::DisplayServices> displays_;
  // The same displays when they are simulated, else null.
  std::shared_ptr<platform::SimulatedDisplayServices> simulated_;
  std::ostream& out_;
};

}  // namespace glowmark
