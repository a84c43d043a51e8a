/*
 * Feeds bytes through a pipe into LineReader and checks what reaches the handlers on the chosen
 * queue. Lines may end in "\n" or "\r\n". Text left after the last newline is delivered once the
 * write end closes, and then the end handler runs. Lines over maxLineLength are dropped with a
 * warning while reading continues. When maxWaitingLines deliveries are queued, reading pauses, so
 * the rest of the input stays in the pipe. The main-queue tests deliver only while RunLoop::main()
 * is served, which is why each wait goes through runUntil.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime/LineReader.h"
#include "support/PlatformScopes.h"
#include "support/Wait.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(LineReaderTest, DeliversEveryLineOnTheMainQueueAndThenTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> lines;
  bool ended = false;
  bool allOnMain = true;
  // Arguments: the read end to watch, the queue that runs the handlers, a per-line handler, and an
  // end handler.
  LineReader::start(
      fds[0], DispatchQueue::main(),
      [&](const std::string& line) {
        allOnMain = allOnMain && RunLoop::main().isMainThread();
        lines.push_back(line);
      },
      [&] { ended = true; });

  // Both "\r\n" and "\n" end a line, and the two newlines in a row yield an empty line, delivered
  // as "".
  const std::string first = "menu\r\ntoggle 1\n\n";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return lines.size() == 3; }, 10s));
  // "quit" has no newline. It arrives as the last line only after the write end is closed below,
  // and before the end handler.
  const std::string rest = "attach 3:16:A\nquit";
  ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fds[1]);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return ended; }, 10s));
  ::close(fds[0]);

  EXPECT_EQ(lines, (std::vector<std::string>{"menu", "toggle 1", "", "attach 3:16:A", "quit"}));
  EXPECT_TRUE(allOnMain);
}

// A pipe whose ends are closed when the test ends.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  // Closing the write end first is what signals end of input to a reader still attached to fds[0].
  ~Pipe() {
    closeWriteEnd();
    ::close(fds[0]);
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeWriteEnd() {
    // Setting fds[1] to -1 makes a second call, such as the destructor after an explicit
    // closeWriteEnd, skip the close.
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int unread() const {
    int count = 0;
    // FIONREAD reports how many bytes sit in the pipe without being read, which shows how far the
    // reader got.
    EXPECT_EQ(::ioctl(fds[0], FIONREAD, &count), 0);
    return count;
  }
  int fds[2] = {-1, -1};
};

TEST(LineReaderTest, LinesOverTheLimitAreDiscardedWithAWarningAndReadingGoesOn) {
  testsupport::DiagnosticCapture diagnostics;
  Pipe pipe;
  std::vector<std::string> lines;
  bool ended = false;
  LineReaderOptions options;
  // With a limit of 8: "12345678" (8 bytes) is kept, "abc\r\n" comes through as "abc", and
  // "123456789" (9), the 10000-byte line and the trailing "0123456789ab" (12, no newline) are each
  // discarded.
  options.maxLineLength = 8;
  LineReader::start(
      pipe.fds[0], DispatchQueue::main(), [&](const std::string& line) { lines.push_back(line); },
      [&] { ended = true; }, options);

  // A line far longer than one read, so that it is discarded across several reads.
  const std::string spanning(10000, 's');
  pipe.write("12345678\n123456789\nabc\r\n" + spanning + "\nafter\n\n0123456789ab");
  pipe.closeWriteEnd();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return ended; }, 10s));

  // "after" and the empty line that follow the 10000-byte line show that the reader resynchronises
  // at the next newline after a discarded line.
  EXPECT_EQ(lines, (std::vector<std::string>{"12345678", "abc", "after", ""}));
  for (const char* size :
       {"input line of 9 bytes", "input line of 10000 bytes", "input line of 12 bytes"}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(
        diagnostics.has(DiagnosticLevel::Warning,
                        std::string(size) + " is longer than the limit of 8 bytes; discarded"));
  }
}

TEST(LineReaderTest, ReadingPausesWhileManyLinesWaitAndResumesWhenTheyAreHandled) {
  // Shared with the reader's tasks, which outlive the test's frame if an assertion ends it early.
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
    testsupport::Latch release;
    testsupport::Latch ended;
  };
  auto state = std::make_shared<State>();
  struct Release {
    std::shared_ptr<State> state;
    // Counting down in the destructor unblocks the consumer queue even when an ASSERT returns
    // early; otherwise its first task would wait forever.
    ~Release() { state->release.countDown(); }
  } releaseAtExit{state};

  Pipe pipe;
  auto consumer = DispatchQueue::createSerial("line-consumer");
  // This first task occupies the serial consumer queue, so every delivered line has to wait behind
  // it.
  consumer->async([state] { state->release.wait(); });  // busy until released

  constexpr int kLines = 3000;
  std::string input;
  for (int i = 0; i < kLines; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line-%05d\n", i);
    input += line;
  }
  // 3000 lines of 11 bytes each make 33000 bytes, small enough that the write finishes before any
  // reader exists.
  ASSERT_LT(input.size(), 60000u);  // fits in the pipe without a reader
  pipe.write(input);
  pipe.closeWriteEnd();

  LineReaderOptions options;
  // With four lines waiting and none handled, the reader should stop reading rather than buffer
  // the whole input.
  options.maxWaitingLines = 4;
  auto reader = LineReader::start(
      pipe.fds[0], consumer,
      [state](const std::string& line) {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(line);
      },
      [state] { state->ended.countDown(); }, options);

  ASSERT_TRUE(RunLoop::main().runUntil([&] { return reader->readingPaused(); }, 10s));
  // One read's worth at most was taken; the rest waits in the pipe, not in memory.
  EXPECT_GE(pipe.unread(), static_cast<int>(input.size()) - 4096);

  state->release.countDown();
  ASSERT_TRUE(state->ended.wait());
  // After the release, the queue drains, reading resumes until end of input, and the pause flag
  // clears.
  EXPECT_EQ(pipe.unread(), 0);
  EXPECT_FALSE(reader->readingPaused());
  std::lock_guard lock(state->mutex);
  ASSERT_EQ(state->lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "line-%05d", i);
    ASSERT_EQ(state->lines[static_cast<std::size_t>(i)], expected);
  }
}

}  // namespace
}  // namespace platform
