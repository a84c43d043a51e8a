/*
 * Turns the program's argument list into an Options record, checking each value as it is read, and
 * supplies the usage text and the parsers that the screen option shares. parseOptions walks the
 * arguments once, taking values as "--name value" or "--name=value"; the on/off flags other than
 * --help refuse an attached value and end in the unknown-argument error. Each --screen goes
 * through parseScreenArgument, which uses parseDisplayId for its id, and a set refuses a second
 * screen with an id already seen. applyLogUrlVariable lets the environment supply the log URL only
 * when the option did not.
 */
#include "app/Options.h"

#include <charconv>
#include <cmath>
#include <set>

#include "Beacon/LogUrl.h"
#include "platform/desktop/DisplayServicesSimulated.h"

namespace glowmark {
namespace {

std::optional<platform::OperatingSystemVersion> parseVersion(std::string_view text) {
  int parts[3] = {0, 0, 0};
  std::size_t index = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (true) {
    if (index == 3) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, parts[index]);
    // from_chars reads a leading minus for a signed int, so "-1" parses and only this test refuses
    // it; a part too large for int fails through ec.
    if (ec != std::errc() || next == p || parts[index] < 0) return std::nullopt;
    ++index;
    p = next;
    if (p == end) break;
    if (*p != '.') return std::nullopt;
    ++p;
  }
  return platform::OperatingSystemVersion{parts[0], parts[1], parts[2]};
}

}  // namespace

const char kUsage[] =
    "usage: glowmark [--simulate] [--screen ID:HEADROOM:NAME]... [--trace FILE]\n"
    "                [--system-version X[.Y[.Z]]] [--no-move-prompt] [--log-url URL]\n"
    "                [--telemetry-log] [--terminal]\n"
    "\n"
    "  --simulate                 simulated screens instead of the X display's (which are used\n"
    "                             when $DISPLAY reaches an X server with RandR)\n"
    "  --screen ID:HEADROOM:NAME  a simulated screen (repeatable; implies --simulate); without\n"
    "                             any, display 1 \"Virtual XDR Display\" (16.0) and display 2\n"
    "                             \"Virtual SDR Display\" (1.0)\n"
    "  --trace FILE               write every platform call as one JSON object per line\n"
    "  --system-version X.Y.Z     the system version features are checked against (default\n"
    "                             14.0.0; \"Open at Login\" needs 13.0)\n"
    "  --no-move-prompt           never offer to move Glowmark into an applications folder\n"
    "  --log-url URL              send telemetry to this base URL instead of the built-in one\n"
    "                             (http or https, without query, fragment or credentials;\n"
    "                             $GLOWMARK_LOG_URL when not given)\n"
    "  --telemetry-log            print the telemetry SDK's messages (verbose) on standard error\n"
    "  --terminal                 the status menu and questions on the terminal, even where a\n"
    "                             desktop tray (a StatusNotifierWatcher on the session bus) is\n"
    "                             there\n"
    "\n"
    "Commands are read from standard input, one per line; type \"help\" for the list.\n";

std::optional<platform::DisplayId> parseDisplayId(std::string_view text) {
  platform::DisplayId id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Empty text, a sign, surrounding spaces or trailing text fail: "7" gives 7, while "7 " and " 7"
  // give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

std::optional<platform::Screen> parseScreenArgument(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<platform::Screen> {
    if (error) *error = "screen \"" + std::string(text) + "\": " + why;
    return std::nullopt;
  };
  // The first colon ends the id and the second ends the headroom, so the name keeps any further
  // colons: "3:4.5:Left: top" gives id 3, headroom 4.5 and name "Left: top".
  const auto first = text.find(':');
  // With no first colon `second` stays npos, so the one test below covers both missing colons.
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return fail("expected ID:HEADROOM:NAME");

  const auto id = parseDisplayId(text.substr(0, first));
  if (!id) return fail("the display id must be a number from 0 to 4294967295");

  const std::string_view headroomText = text.substr(first + 1, second - first - 1);
  double headroom = 0;
  // from_chars for double also accepts exponents and "inf" or "nan": "1e1" reads as 10.0, and the
  // finite test below refuses the other two.
  const auto [end, ec] =
      std::from_chars(headroomText.data(), headroomText.data() + headroomText.size(), headroom);
  if (headroomText.empty() || ec != std::errc() ||
      end != headroomText.data() + headroomText.size()) {
    return fail("the headroom must be a number");
  }
  // A display's EDR headroom is at least 1.0, the SDR white; NaN and infinity are no headroom.
  if (!std::isfinite(headroom) || headroom < 1.0) {
    return fail("the headroom must be a finite number of at least 1.0");
  }
  return platform::Screen::make(*id, std::string(text.substr(second + 1)), headroom);
}

std::optional<Options> parseOptions(const std::vector<std::string>& arguments, std::string* error) {
  Options options;
  bool screensGiven = false;
  std::set<platform::DisplayId> screenIds;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> value;
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // An attached value is used even when empty; otherwise the next argument is consumed whatever
    // it looks like, so "--trace --simulate" traces into a file named "--simulate".
    auto takeValue = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < arguments.size()) return arguments[++i];
      if (error) *error = name + " needs a value";
      return std::nullopt;
    };

    if (name == "--help" || name == "-h") {
      options.showHelp = true;
    } else if (name == "--simulate" && !value) {
      options.simulate = true;
    } else if (name == "--no-move-prompt" && !value) {
      options.offerMove = false;
    } else if (name == "--terminal" && !value) {
      options.terminal = true;
    } else if (name == "--screen") {
      auto argument = takeValue();
      if (!argument) return std::nullopt;
      auto screen = parseScreenArgument(*argument, error);
      if (!screen) return std::nullopt;
      // Ids name displays: two screens with one id could not be told apart.
      const auto id = *parseDisplayId(argument->substr(0, argument->find(':')));
      if (!screenIds.insert(id).second) {
        if (error) {
          *error =
              "screen \"" + *argument + "\": display " + std::to_string(id) + " is given twice";
        }
        return std::nullopt;
      }
      options.screens.push_back(std::move(*screen));
      screensGiven = true;
      options.simulate = true;
    } else if (name == "--telemetry-log" && !value) {
      options.telemetryLog = true;
    } else if (name == "--log-url") {
      auto url = takeValue();
      if (!url) return std::nullopt;
      // Reachable through "--log-url=", whose attached value is empty.
      if (url->empty()) {
        if (error) *error = "--log-url needs a URL";
        return std::nullopt;
      }
      if (auto problem = beacon::logUrlProblem(*url)) {
        if (error) *error = "--log-url: " + *problem;
        return std::nullopt;
      }
      options.logUrl = *url;
    } else if (name == "--trace") {
      auto path = takeValue();
      if (!path) return std::nullopt;
      if (path->empty()) {
        if (error) *error = "--trace needs a file name";
        return std::nullopt;
      }
      options.tracePath = *path;
    } else if (name == "--system-version") {
      auto text = takeValue();
      if (!text) return std::nullopt;
      auto version = parseVersion(*text);
      if (!version) {
        if (error) *error = "--system-version: \"" + *text + "\" is not a version such as 13.0";
        return std::nullopt;
      }
      options.systemVersion = *version;
    } else {
      if (error) *error = "unknown argument \"" + arguments[i] + "\"";
      return std::nullopt;
    }
  }
  // The two default screens fill in whenever no --screen was given, with or without --simulate.
  if (!screensGiven) options.screens = platform::SimulatedDisplayServices::defaultScreens();
  return options;
}

bool applyLogUrlVariable(Options& options, const char* value, std::string* error) {
  // Returns true unchanged when the option already set a URL or the variable is unset or empty.
  if (options.logUrl || value == nullptr || *value == '\0') return true;
  if (auto problem = beacon::logUrlProblem(value)) {
    if (error) *error = std::string(kLogUrlVariable) + ": " + *problem;
    return false;
  }
  options.logUrl = value;
  return true;
}

}  // namespace glowmark
