#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/runtime/LineReader.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(LineReaderTest, DeliversEveryLineOnTheMainQueueAndThenTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> lines;
  bool ended = false;
  bool allOnMain = true;
  LineReader::start(
      fds[0], DispatchQueue::main(),
      [&](const std::string& line) {
        allOnMain = allOnMain && RunLoop::main().isMainThread();
        lines.push_back(line);
      },
      [&] { ended = true; });

  const std::string first = "menu\r\ntoggle 1\n\n";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return lines.size() == 3; }, 10s));
  const std::string rest = "attach 3:16:A\nquit";
  ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fds[1]);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return ended; }, 10s));
  ::close(fds[0]);

  EXPECT_EQ(lines, (std::vector<std::string>{"menu", "toggle 1", "", "attach 3:16:A", "quit"}));
  EXPECT_TRUE(allOnMain);
}

}  // namespace
}  // namespace platform
