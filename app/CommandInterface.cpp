/*
 * Drives the application from text lines, mostly by doing what a user would do with the status
 * menu. handleLine trims a line, splits it into a command and an argument, and dispatches; menu
 * commands look items up in the status item's current menu and perform them, so they reach the
 * delegate through the same actions as a click. Attaching, detaching and listing tables need
 * simulated display services, found once at construction. Every reply and error goes to the given
 * stream.
 */
#include "app/CommandInterface.h"

#include <charconv>
#include <ostream>
#include <string>

#include "app/Options.h"
#include "platform/desktop/Application.h"

namespace glowmark {
namespace {

// Strips spaces, tabs, CR and LF from both ends: "  menu \r" gives "menu", and a line of only
// whitespace gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The first item with that title in the menu or its submenus.
std::shared_ptr<platform::MenuItem> findItem(const platform::Menu& menu, std::string_view title) {
  // Depth first: each item is checked before its submenu, and separators never match.
  for (const auto& item : menu.items) {
    if (!item->isSeparatorItem && item->title == title) return item;
    if (item->submenu) {
      if (auto found = findItem(*item->submenu, title)) return found;
    }
  }
  return nullptr;
}

template <class Number>
std::string shortest(Number value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string tableText(const std::vector<float>& table) {
  std::string text;
  for (float entry : table) {
    // The separator goes before every entry but the first: {0, 1.6} gives "0 → 1.6".
    if (!text.empty()) text += " → ";
    text += shortest(entry);
  }
  return text;
}

}  // namespace

const char CommandInterface::kHelp[] =
    "Commands:\n"
    "  menu                      click the status item: rebuild the menu and show it\n"
    "  toggle ID                 flip the switch of display ID in the menu\n"
    "  login                     choose \"Open at Login\"\n"
    "  feedback                  choose \"Send Feedback\"\n"
    "  website                   choose \"Open Website\"\n"
    "  update                    choose \"Check for Updates…\"\n"
    "  about                     choose \"About Glowmark\"\n"
    "  quit                      choose \"Quit\"\n"
    "  attach ID:HEADROOM:NAME   attach a simulated screen\n"
    "  detach ID                 detach a simulated screen\n"
    "  displays                  list the screens and the table each one runs with\n"
    "  deactivate                Glowmark stops being the active application\n"
    "  activate                  Glowmark becomes the active application again\n"
    "  help                      this list\n";

// simulated_ stays null when the display services are not the simulated kind; attach and detach
// then refuse, and listDisplays prints no tables.
CommandInterface::CommandInterface(std::shared_ptr<AppDelegate> delegate,
                                   std::shared_ptr<platform::DisplayServices> displays,
                                   std::ostream& out)
    : delegate_(std::move(delegate)),
      displays_(std::move(displays)),
      simulated_(std::dynamic_pointer_cast<platform::SimulatedDisplayServices>(displays_)),
      out_(out) {}

void CommandInterface::handleLine(std::string_view line) {
  line = trim(line);
  if (line.empty()) return;
  // The command runs to the first space or tab and the trimmed rest is the argument, so "toggle
  // 3 " gives "toggle" and "3".
  const auto space = line.find_first_of(" \t");
  const std::string_view command = line.substr(0, space);
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));

  // Commands that take nothing reply with an error instead of ignoring an argument.
  auto noArgument = [&](auto&& action) {
    if (!argument.empty()) {
      out_ << "\"" << command << "\" takes no argument." << std::endl;
      return;
    }
    action();
  };

  if (command == "menu") {
    noArgument([&] { clickStatusItem(); });
  } else if (command == "toggle") {
    toggleDisplay(argument);
  } else if (command == "login") {
    noArgument([&] { chooseOpenAtLogin(); });
  } else if (command == "feedback") {
    noArgument([&] { chooseItem("Send Feedback"); });
  } else if (command == "website") {
    noArgument([&] { chooseItem("Open Website"); });
  } else if (command == "update") {
    noArgument([&] { chooseItem("Check for Updates…"); });
  } else if (command == "about") {
    noArgument([&] { chooseItem("About Glowmark"); });
  } else if (command == "quit") {
    noArgument([&] { chooseItem("Quit"); });
  } else if (command == "attach") {
    attach(argument);
  } else if (command == "detach") {
    detach(argument);
  } else if (command == "displays") {
    noArgument([&] { listDisplays(); });
  } else if (command == "deactivate") {
    noArgument([&] { platform::Application::shared()->setActive(false); });
  } else if (command == "activate") {
    noArgument([&] { platform::Application::shared()->setActive(true); });
  } else if (command == "help") {
    // help is not wrapped in noArgument, so any argument after it is ignored.
    out_ << kHelp << std::flush;
  } else {
    out_ << "Unknown command \"" << command << "\"; type \"help\" for the commands." << std::endl;
  }
}

void CommandInterface::clickStatusItem() {
  // The status item exists only once the delegate's start-up has run after launch.
  if (!delegate_->statusItem()) {
    out_ << "There is no status item yet." << std::endl;
    return;
  }
  delegate_->statusItem()->performClick();
}

void CommandInterface::toggleDisplay(std::string_view argument) {
  const auto id = parseDisplayId(argument);
  if (!id) {
    out_ << "usage: toggle ID (a display id from the menu)" << std::endl;
    return;
  }
  const auto& item = delegate_->statusItem();
  if (item && item->menu()) {
    // Only top-level rows are searched, and only those whose view holds a display switch for that
    // id; the first match is clicked.
    for (const auto& row : item->menu()->items) {
      if (!row->view) continue;
      auto control = std::dynamic_pointer_cast<DisplayNSSwitch>(row->view->control);
      if (!control || control->displayId != id) continue;
      control->performClick();
      const std::string name = row->view->label ? row->view->label->stringValue : "";
      // The state is read after the click, so the reply names the new position; any state other
      // than off reads as on.
      out_ << "\"" << name << "\" (display " << *id << ") switched "
           << (control->state == platform::kControlStateOff ? "off" : "on") << "." << std::endl;
      return;
    }
  }
  out_ << "The menu has no switch for display " << *id << "." << std::endl;
}

void CommandInterface::chooseItem(std::string_view title) {
  const auto& item = delegate_->statusItem();
  // Unlike toggle, this search reaches submenus too, through findItem.
  auto found = item && item->menu() ? findItem(*item->menu(), title) : nullptr;
  if (!found) {
    out_ << "The menu has no \"" << title << "\" item." << std::endl;
    return;
  }
  found->performAction();
}

void CommandInterface::chooseOpenAtLogin() {
  const auto& item = delegate_->statusItem();
  auto found = item && item->menu() ? item->menu()->itemWithTitle("Open at Login") : nullptr;
  if (!found) {
    out_ << "The menu has no \"Open at Login\" item." << std::endl;
    return;
  }
  found->performAction();
  // The check mark is read after the action, so the reply reports the state the action left.
  out_ << "\"Open at Login\" is now "
       << (found->state == platform::kControlStateOn ? "checked" : "unchecked") << "." << std::endl;
}

void CommandInterface::attach(std::string_view argument) {
  if (!simulated_) {
    out_ << "Only simulated screens can be attached (start with --simulate)." << std::endl;
    return;
  }
  std::string error;
  auto screen = parseScreenArgument(argument, &error);
  if (!screen) {
    out_ << "usage: attach ID:HEADROOM:NAME (" << error << ")" << std::endl;
    return;
  }
  // The id and name are taken before the screen is moved into attach, after which it can no longer
  // be read.
  const auto id = AppDelegate::displayIdForScreen(*screen);
  const std::string name = screen->localizedName;
  // A false result is reported as the id being attached already.
  if (!simulated_->attach(std::move(*screen))) {
    out_ << "Display " << id << " is attached already." << std::endl;
    return;
  }
  out_ << "Attached display " << id << " \"" << name << "\"." << std::endl;
}

void CommandInterface::detach(std::string_view argument) {
  if (!simulated_) {
    out_ << "Only simulated screens can be detached (start with --simulate)." << std::endl;
    return;
  }
  const auto id = parseDisplayId(argument);
  if (!id) {
    out_ << "usage: detach ID" << std::endl;
    return;
  }
  if (!simulated_->detach(*id)) {
    out_ << "No display " << *id << " is attached." << std::endl;
    return;
  }
  out_ << "Detached display " << *id << "." << std::endl;
}

void CommandInterface::listDisplays() {
  for (const auto& screen : displays_->screens()) {
    const auto id = AppDelegate::displayIdForScreen(screen);
    out_ << "display " << id << " \"" << screen.localizedName << "\", headroom "
         << shortest(screen.maximumPotentialExtendedDynamicRangeColorComponentValue);
    if (simulated_) {
      // The simulation knows each display's table; X keeps only the ramps it was given.
      const auto table = simulated_->currentTable(id);
      // A missing table means the display runs with its ColorSync settings instead of an explicit
      // table.
      out_ << ": " << (table ? "table " + tableText(*table) : std::string("ColorSync settings"));
    }
    out_ << std::endl;
  }
}

}  // namespace glowmark
