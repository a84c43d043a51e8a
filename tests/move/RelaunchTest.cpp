#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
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
  std::vector<std::string> arguments = {program, bundle.string(), userApps.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  // No terminal on standard input: the relaunch waits for this process rather than taking its
  // place.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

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
  EXPECT_EQ(readText(marker), (userApps / "Glowmark.app/Contents/MacOS/glowmark").string());
  EXPECT_FALSE(fs::exists(bundle));
}

// Glowmark as a terminal window's own command: the session leader of a pseudo-terminal, whose
// end hangs up everything of its session still on that terminal. With the terminal on standard
// input the moved copy takes this process's place and keeps the terminal; without it, the
// relaunch waits in a session of its own and so survives the hang-up.
TEST_F(MoveTest, TheRelaunchSurvivesTheEndOfTheTerminalSession) {
  for (const bool terminalInput : {true, false}) {
    SCOPED_TRACE(terminalInput ? "standard input is the terminal" : "standard input is /dev/null");
    const fs::path bundle = root / "src/Glowmark.app";
    const fs::path marker = root / "relaunched";
    fs::remove_all(userApps);
    fs::remove(marker);
    // The moved copy tells its process, whether its input is a terminal and its arguments.
    makeBundle(bundle, "t=notty; [ -t 0 ] && t=tty; printf '%s %s %s' \"$$\" \"$t\" \"$*\" > '" +
                           (root / "relaunched.tmp").string() + "'; mv '" +
                           (root / "relaunched.tmp").string() + "' '" + marker.string() + "'\n");

    std::string program = GLOWMARK_MOVE_RELAUNCH_HELPER;
    std::vector<std::string> arguments = {program, bundle.string(), userApps.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!terminalInput) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
      }
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }

    // The moved copy is running once the first process has exited (or has become it).
    if (terminalInput) {
      ASSERT_TRUE(waitForFile(marker));
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      const std::string expected =
          std::to_string(pid) + " tty " + bundle.string() + " " + userApps.string();
      EXPECT_EQ(readText(marker), expected) << "the moved copy took the process's place";
    } else {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      ASSERT_TRUE(waitForFile(marker)) << "the hang-up stopped the relaunch";
      const std::string text = readText(marker);
      EXPECT_FALSE(text.starts_with(std::to_string(pid) + " ")) << text;
      EXPECT_NE(text.find(" notty "), std::string::npos) << text;
    }
    ::close(master);
    EXPECT_FALSE(fs::exists(bundle));
  }
}

}  // namespace
}  // namespace glowmark::movetest
