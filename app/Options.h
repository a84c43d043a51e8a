// The command line of the glowmark program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/DisplayServices.h"
#include "platform/system/ProcessInfo.h"

namespace glowmark {

struct Options {
  // The simulated screens, in system order: `--screen` in the order given, or the two virtual
  // screens when none is given.
  std::vector<platform::Screen> screens;
  // True with --simulate or any --screen: the simulated displays, even where an X display with
  // RandR is reachable.
  bool simulate = false;
  std::optional<std::filesystem::path> tracePath;
  platform::OperatingSystemVersion systemVersion{14, 0, 0};
  bool showHelp = false;
  // The telemetry back end's base URL instead of the built-in one.
  std::optional<std::string> logUrl;
  // The telemetry SDK's messages, at the verbose level, on standard error.
  bool telemetryLog = false;
  // False with --no-move-prompt: the move-to-Applications question is never asked.
  bool offerMove = true;
  // True with --terminal: the status menu and the move question stay on the terminal even in a
  // desktop session with a tray.
  bool terminal = false;
};

// Nullopt, with the reason in `error`, for an unknown option or a malformed value.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments,
                                    std::string* error = nullptr);

// The environment variable naming the telemetry back end's base URL.
inline constexpr char kLogUrlVariable[] = "GLOWMARK_LOG_URL";

// Takes the log URL from `value` (the variable's, or null when it is not set) unless --log-url
// gave one: the option wins, and an empty variable counts as unset. False, with the reason in
// `error`, for a URL the option would refuse too.
bool applyLogUrlVariable(Options& options, const char* value, std::string* error = nullptr);

// "ID:HEADROOM:NAME": a decimal display id, the maximum potential EDR value (a decimal number),
// and the name (the rest, colons included).
std::optional<platform::Screen> parseScreenArgument(std::string_view text,
                                                    std::string* error = nullptr);

// A decimal unsigned 32-bit display id, with nothing around it.
std::optional<platform::DisplayId> parseDisplayId(std::string_view text);

extern const char kUsage[];

}  // namespace glowmark
