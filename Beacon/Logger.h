// The SDK's process-wide logger. Every message carries a level, a tag (the component's log tag,
// such as "Beacon"), the source file, the function and the line; its text is produced lazily by a
// message provider, so a message that will not be printed costs no formatting.
//
// `logMessage` never prints on the caller's thread: it posts one job to the logger's own serial
// queue, which hands the message to the handler current at that time. Messages appear in the
// order they were logged, after the call returns, and the handler (application code) never runs
// under a lock the caller holds.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace beacon {

// The tag of the SDK core's messages.
inline constexpr const char* kBeaconLogTag = "Beacon";

// Any 32-bit value may be passed as a level; the named ones are these.
enum class LogLevel : std::uint32_t {
  Verbose = 2,
  Debug = 3,
  Info = 4,
  Warning = 5,
  Error = 6,
  Assert = 7,
  None = 99,
};

using MessageProvider = std::function<std::string()>;
using LogHandler =
    std::function<void(const MessageProvider& message, LogLevel level, std::string_view tag,
                       std::string_view file, std::string_view function, std::uint32_t line)>;

class Logger {
 public:
  static LogLevel currentLogLevel();
  // Also marks the level as chosen by the user.
  static void setCurrentLogLevel(LogLevel level);

  static LogHandler logHandler();
  // Replaces the handler (null silences everything); also marks the level as chosen by the user.
  static void setLogHandler(LogHandler handler);

  static bool isUserDefinedLogLevel();
  static void setIsUserDefinedLogLevel(bool userDefined);

  // Posts the message to the handler; see the file comment.
  static void logMessage(MessageProvider message, LogLevel level, std::string_view tag,
                         std::string_view file, std::string_view function, std::uint32_t line);

  // Waits until every message posted before the call has been handed to its handler (messages
  // posted meanwhile are not waited for); false when the timeout passed first, and at once from
  // a handler. For tests and for an orderly shutdown.
  static bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether a message at this level can reach any output; the logging shorthand asks this before
  // it builds a message provider.
  static bool shouldLog(LogLevel level);

  // The handler installed at start: filters by the current level and writes one line to the
  // system log.
  static const LogHandler& defaultLogHandler();

  // The printed name of a level, or null for NONE and for unknown levels.
  static const char* levelName(LogLevel level);
  // "[tag] LEVEL: function/line text"; a null level name prints as "(null)".
  static std::string formatLine(std::string_view tag, const char* levelName,
                                std::string_view function, std::uint32_t line,
                                std::string_view text);

  // Level ASSERT, the default handler, not user-defined: the state of a fresh process.
  static void resetToDefaults();
};

namespace detail {

// "void beacon::Beacon::setEnabled(bool)" -> "beacon::Beacon::setEnabled": the function's
// qualified name without return type and parameters.
constexpr std::string_view functionName(std::string_view pretty) {
  std::size_t open = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      // "operator()" names the call operator; its parameter list is the next parenthesis.
      if (i >= 8 && pretty.substr(i - 8, 8) == "operator" && i + 1 < pretty.size() &&
          pretty[i + 1] == ')') {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return pretty;
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = open; i-- > 0;) {
    const char c = pretty[i];
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return pretty.substr(start, open - start);
}

// How a message argument is kept until the message is formatted, possibly on another thread:
// by value, and C strings and string views as owned strings, since what they point to may be
// gone by then.
template <class T>
using Captured = std::conditional_t<std::is_same_v<std::decay_t<T>, const char*> ||
                                        std::is_same_v<std::decay_t<T>, char*> ||
                                        std::is_same_v<std::decay_t<T>, std::string_view>,
                                    std::string, std::decay_t<T>>;

template <class T>
struct IsJoinView : std::false_type {};
template <class It, class Sentinel, class Char>
struct IsJoinView<fmt::join_view<It, Sentinel, Char>> : std::true_type {};

// A provider that formats `format` with copies of the arguments when (and only if) it is called.
template <class... Args>
MessageProvider makeProvider(fmt::format_string<Args...> format, Args&&... args) {
  static_assert((!IsJoinView<std::decay_t<Args>>::value && ...),
                "a joined range points into its container, which may be gone when the message is "
                "formatted; pass fmt::format(\"{}\", fmt::join(...)) instead");
  return [format = static_cast<fmt::string_view>(format),
          captured = std::tuple<Captured<Args>...>(Captured<Args>(std::forward<Args>(args))...)] {
    return std::apply(
        [&](const auto&... values) {
          return fmt::vformat(format, fmt::make_format_args(values...));
        },
        captured);
  };
}

}  // namespace detail
}  // namespace beacon

// The logging shorthand: BKLOG_WARNING(tag, "Couldn't open {}", path). The format is checked at
// compile time; nothing is formatted unless the message can be printed.
#define BKLOG(level, tag, ...)                                                                    \
  do {                                                                                            \
    if (::beacon::Logger::shouldLog(level)) {                                                     \
      ::beacon::Logger::logMessage(::beacon::detail::makeProvider(__VA_ARGS__), (level), (tag),   \
                                   __FILE__, ::beacon::detail::functionName(__PRETTY_FUNCTION__), \
                                   static_cast<std::uint32_t>(__LINE__));                         \
    }                                                                                             \
  } while (0)

#define BKLOG_VERBOSE(tag, ...) BKLOG(::beacon::LogLevel::Verbose, tag, __VA_ARGS__)
#define BKLOG_DEBUG(tag, ...) BKLOG(::beacon::LogLevel::Debug, tag, __VA_ARGS__)
#define BKLOG_INFO(tag, ...) BKLOG(::beacon::LogLevel::Info, tag, __VA_ARGS__)
#define BKLOG_WARNING(tag, ...) BKLOG(::beacon::LogLevel::Warning, tag, __VA_ARGS__)
#define BKLOG_ERROR(tag, ...) BKLOG(::beacon::LogLevel::Error, tag, __VA_ARGS__)
#define BKLOG_ASSERT(tag, ...) BKLOG(::beacon::LogLevel::Assert, tag, __VA_ARGS__)
