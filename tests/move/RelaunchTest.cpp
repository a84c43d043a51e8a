#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "move/MoveTestSupport.h"

extern char** environ;

namespace glowmark::movetest {
namespace {

// The whole move in a process of its own, from a folder whose name holds a single quote: the
// moved copy must start, and only once the first process has ended.
TEST_F(MoveTest, TheMovedCopyStartsOnlyAfterTheFirstProcessHasEnded) {
  const fs::path bundle = root / "It's new/Glowmark.app";
  const fs::path marker = root / "relaunched";
  // The copy's executable tells where it runs from.
  makeBundle(bundle, "printf '%s' \"$0\" > '" + (root / "relaunched.tmp").string() + "'; mv '" +
                         (root / "relaunched.tmp").string() + "' '" + marker.string() + "'\n");

  std::string program = GLOWMARK_MOVE_RELAUNCH_HELPER;
  std::vector<std::string> arguments = {program, bundle.string(), userApps.string(),
                                        localApps.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  // The helper has ended but is not reaped yet: it still exists, so the script must still wait.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 0);
  // A script that did not wait would start the copy within milliseconds; one that waits never
  // does while the process exists.
  EXPECT_FALSE(waitForFile(marker, std::chrono::milliseconds(1500)))
      << "the moved copy started before the first process ended";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  ASSERT_TRUE(waitForFile(marker));
  EXPECT_EQ(readText(marker), (localApps / "Glowmark.app/Contents/MacOS/glowmark").string());
  EXPECT_FALSE(fs::exists(bundle));
}

}  // namespace
}  // namespace glowmark::movetest
