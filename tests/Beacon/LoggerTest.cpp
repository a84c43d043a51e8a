/*
 * Tests the logger in three parts: level filtering by the default handler, the printed line
 * format, and asynchronous delivery through the BKLOG_ shorthand macros. SystemLogCapture swaps in
 * its own system-log sink for its lifetime and collects each line under a mutex, because lines may
 * arrive from the logging thread. Tests that log through the macros wait on a condition variable
 * or call Logger::flush before checking results. Further tests cover lazy formatting, the
 * user-defined-level flag, the wrapper logger, ordering under flush, trimming of pretty function
 * names, and copying of short-lived text arguments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Beacon/Logger.h"
#include "Beacon/WrapperLogger.h"
#include "platform/system/SystemLog.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using testsupport::LogCapture;

// Collects the lines the default handler writes to the system log.
class SystemLogCapture {
 public:
  SystemLogCapture() {
    // setSystemLogSink returns the sink it replaces, which is kept so the destructor can put it
    // back.
    previous_ = platform::setSystemLogSink([this](platform::SystemLogPriority, std::string_view l) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  // Putting the old sink back means the lambda, which captures this, is no longer installed once
  // the capture object is gone.
  ~SystemLogCapture() { platform::setSystemLogSink(previous_); }
  // Returns a copy taken under the lock, so callers can iterate over it while the sink keeps
  // appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits at most ten seconds and then returns false, so that ASSERT_TRUE fails the test instead
  // of hanging it.
  bool waitForLines(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
  }

 private:
  platform::SystemLogSink previous_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class LoggerTest : public testsupport::SdkFixture {
 protected:
  // Calls the default handler directly, as the logging job would, for every named level.
  static std::vector<std::string> printedNames() {
    // The capture is scoped to this call, so each call sees only its own seven handler calls.
    SystemLogCapture capture;
    for (auto level : {LogLevel::Verbose, LogLevel::Debug, LogLevel::Info, LogLevel::Warning,
                       LogLevel::Error, LogLevel::Assert, LogLevel::None}) {
      // The handler is called directly rather than through a macro, so the lines are read right
      // after the loop without any wait.
      Logger::defaultLogHandler()([] { return std::string("text"); }, level, "Beacon", "f.cpp",
                                  "fn", 1);
    }
    std::vector<std::string> names;
    for (const auto& line : capture.lines()) {
      // The prefix "[Beacon] " is 9 characters long. For "[Beacon] WARNING: fn/1 text" the first
      // ':' is at index 16, which gives substr(9, 7) = "WARNING".
      names.push_back(line.substr(9, line.find(':') - 9));  // "[Beacon] NAME: ..."
    }
    return names;
  }
};

TEST_F(LoggerTest, DefaultHandlerPrintsOnlyLevelsAtOrAboveTheCurrentOne) {
  // At the starting level Assert, only the ASSERT call of the seven prints.
  EXPECT_EQ(Logger::currentLogLevel(), LogLevel::Assert);
  EXPECT_EQ(printedNames(), (std::vector<std::string>{"ASSERT"}));

  Logger::setCurrentLogLevel(LogLevel::Warning);
  EXPECT_EQ(printedNames(), (std::vector<std::string>{"WARNING", "ERROR", "ASSERT"}));

  Logger::setCurrentLogLevel(LogLevel::None);
  EXPECT_TRUE(printedNames().empty());

  Logger::setCurrentLogLevel(LogLevel::Verbose);
  // Verbose lets all six named levels through, while None has no name.
  EXPECT_EQ(printedNames().size(), 6u);  // NONE never prints
}

TEST_F(LoggerTest, LineFormatAndLevelNames) {
  EXPECT_EQ(
      Logger::formatLine("Beacon", Logger::levelName(LogLevel::Info), "-[BKBCBeacon setEnabled:]",
                         624, "Beacon service has been enabled."),
      "[Beacon] INFO: -[BKBCBeacon setEnabled:]/624 Beacon service has been enabled.");
  // levelName returns nullptr both for None and for values outside the enum, and formatLine prints
  // a null name as "(null)".
  EXPECT_EQ(Logger::levelName(LogLevel::None), nullptr);
  EXPECT_EQ(Logger::levelName(static_cast<LogLevel>(42)), nullptr);
  EXPECT_EQ(Logger::formatLine("T", nullptr, "f", 1, "x"), "[T] (null): f/1 x");
}

TEST_F(LoggerTest, MessagesReachTheSystemLogAsynchronouslyThroughTheShorthand) {
  SystemLogCapture capture;
  Logger::setCurrentLogLevel(LogLevel::Warning);
  // Holds the line number of the macro call below, which the handler receives as its line.
  const int line = __LINE__ + 1;
  BKLOG_ERROR(kBeaconLogTag, "Failed to open {} ({})", "Logs.sqlite", 14);
  ASSERT_TRUE(capture.waitForLines(1));
  const std::string printed = capture.lines().at(0);
  // The function part is the name of the enclosing test body, so only its start and its end (with
  // the line number) are checked.
  EXPECT_TRUE(printed.starts_with("[Beacon] ERROR: beacon::")) << printed;
  EXPECT_TRUE(printed.ends_with("_Test::TestBody/" + std::to_string(line) +
                                " Failed to open Logs.sqlite (14)"))
      << printed;
}

// Counts how often it is formatted.
struct Counted {
  // Each format increments this shared counter, so its value equals the number of times the
  // argument was formatted.
  std::atomic<int>* formats;
};

}  // namespace
}  // namespace beacon

template <>
struct fmt::formatter<beacon::Counted> : fmt::formatter<int> {
  auto format(const beacon::Counted& c, format_context& ctx) const {
    // Increments first and then prints the new value, so the first format prints 1 (the "value 1"
    // checked below).
    return fmt::formatter<int>::format(++*c.formats, ctx);
  }
};

namespace beacon {
namespace {

TEST_F(LoggerTest, MessagesBelowTheLevelAreNeverFormatted) {
  std::atomic<int> formats{0};
  // Info is below the starting level Assert, so the macro must drop the message before it formats
  // its arguments.
  EXPECT_FALSE(Logger::shouldLog(LogLevel::Info));
  BKLOG_INFO(kBeaconLogTag, "value {}", Counted{&formats});
  EXPECT_EQ(formats.load(), 0);

  // A handler of the caller's sees everything, and formats only when it asks for the text.
  LogCapture capture;
  EXPECT_TRUE(Logger::shouldLog(LogLevel::Verbose));
  BKLOG_VERBOSE(kBeaconLogTag, "value {}", Counted{&formats});
  ASSERT_TRUE(capture.waitFor(LogLevel::Verbose, "value 1"));
  // The capture handler called the message provider exactly once, so formatting happened once and
  // only on request.
  EXPECT_EQ(formats.load(), 1);
}

TEST_F(LoggerTest, ChoosingAHandlerOrLevelMarksTheLevelUserDefined) {
  EXPECT_FALSE(Logger::isUserDefinedLogLevel());
  // Setting a handler sets the flag but leaves the level at Assert.
  Logger::setLogHandler([](auto&&...) {});
  EXPECT_TRUE(Logger::isUserDefinedLogLevel());
  EXPECT_EQ(Logger::currentLogLevel(), LogLevel::Assert);
  Logger::resetToDefaults();
  // Setting a level also sets the flag after a reset. The flag can only be cleared through
  // setIsUserDefinedLogLevel.
  Logger::setCurrentLogLevel(LogLevel::Debug);
  EXPECT_TRUE(Logger::isUserDefinedLogLevel());
  Logger::setIsUserDefinedLogLevel(false);
  EXPECT_FALSE(Logger::isUserDefinedLogLevel());

  // A null handler silences everything.
  Logger::setLogHandler(nullptr);
  EXPECT_FALSE(Logger::shouldLog(LogLevel::Assert));
}

TEST_F(LoggerTest, WrapperLoggerUsesItsOwnFunctionAndLine) {
  LogCapture capture;
  // The function name and line in the entry come from the wrapper itself, not from this call site.
  WrapperLogger::wrapperLog([] { return std::string("from the wrapper"); }, "Wrapper",
                            LogLevel::Warning);
  ASSERT_TRUE(capture.waitFor(LogLevel::Warning, "from the wrapper"));
  const auto e = capture.entries().at(0);
  EXPECT_EQ(e.tag, "Wrapper");
  EXPECT_EQ(e.function, "+[BKBCWrapperLogger BKBCWrapperLog:tag:level:]");
  EXPECT_EQ(e.line, 10u);
}

TEST_F(LoggerTest, FlushReturnsOnceEveryMessagePostedBeforeItWasHandledAndOrderIsKept) {
  // A handler that is slow now and then: messages handled side by side would let later ones
  // overtake earlier ones. They come out in the order they were logged.
  std::mutex mutex;
  std::vector<int> handled;
  // Parses each message back to its index. The yield on every 50th message gives other threads a
  // chance to overtake if messages were handled in parallel.
  Logger::setLogHandler([&](const MessageProvider& message, LogLevel, std::string_view,
                            std::string_view, std::string_view, std::uint32_t) {
    const int n = std::stoi(message());
    if (n % 50 == 0) std::this_thread::yield();
    std::lock_guard lock(mutex);
    handled.push_back(n);
  });
  // Runs 20 rounds of 200 messages. After round r, handled holds 200*r entries, and the new ones
  // are 0..199 in order (for example, round 3 checks indices 400..599).
  for (int round = 1; round <= 20; ++round) {
    for (int i = 0; i < 200; ++i)
      BKLOG_INFO("Test", "{}", i);
    ASSERT_TRUE(Logger::flush());
    std::lock_guard lock(mutex);
    ASSERT_EQ(handled.size(), 200u * round);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(handled[static_cast<std::size_t>(200 * (round - 1) + i)], i) << "round " << round;
  }
  // The handler captures mutex and handled by reference, so it is removed before they go out of
  // scope.
  Logger::setLogHandler(nullptr);
}

class LoggerFunctionNameTest : public testsupport::SdkFixture {};

TEST_F(LoggerFunctionNameTest, StripsReturnTypeAndParameters) {
  struct Case {
    std::string_view pretty;
    std::string_view expected;
  } cases[] = {
      {"void beacon::Beacon::setEnabled(bool)", "beacon::Beacon::setEnabled"},
      {"static std::shared_ptr<beacon::X> beacon::X::make(int, std::map<int, int>)",
       "beacon::X::make"},
      {"beacon::Foo::Foo(std::string)", "beacon::Foo::Foo"},
      {"int main()", "main"},
      {"void beacon::Foo::operator()(int) const", "beacon::Foo::operator()"},
      {"no parentheses", "no parentheses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pretty);
    // Both the return type and the parameter list are removed. The parentheses in "operator()" are
    // kept because only the parameter list is cut, and text without parentheses comes back
    // unchanged.
    EXPECT_EQ(detail::functionName(c.pretty), c.expected);
  }
}

}  // namespace
}  // namespace beacon

namespace beacon {
namespace {

TEST_F(LoggerTest, ArgumentsThatPointAtTemporaryTextAreCopiedBeforeTheCallReturns) {
  LogCapture capture;
  {
    std::string text = "short-lived text";
    const char* pointer = text.c_str();
    std::string_view view = text;
    // The handler runs later on another thread, so the macro has to copy the text the pointer and
    // the view refer to before it returns.
    BKLOG_INFO(kBeaconLogTag, "{} / {}", pointer, view);
    text.assign(text.size(), 'x');  // what the pointer and the view saw is gone
  }
  // The original text arrives even though the string was overwritten before the handler ran.
  ASSERT_TRUE(capture.waitFor(LogLevel::Info, "short-lived text / short-lived text"));
}

}  // namespace
}  // namespace beacon
