// The stdin commands and the command line.
#include <sstream>

#include "app/CommandInterface.h"
#include "app/Options.h"
#include "tests/app/AppTestSupport.h"

namespace glowmark::apptest {
namespace {

class CommandTest : public AppTest {
 protected:
  // Runs the line and answers what the command printed.
  std::string run(std::string_view line) {
    CommandInterface commands(delegate, displays, out);
    out.str("");
    commands.handleLine(line);
    return out.str();
  }
  std::ostringstream out;
};

TEST_F(CommandTest, CommandsUseTheMenuAsBuilt) {
  launchAndStart();
  run("menu");
  EXPECT_EQ(statusBar->openedMenus().size(), 1u);

  EXPECT_EQ(run("toggle 1"), "\"Virtual XDR Display\" (display 1) switched on.\n");
  EXPECT_EQ(delegate->enabledDisplayIds(), std::vector<DisplayId>{1});
  EXPECT_EQ(run("  toggle   1  "), "\"Virtual XDR Display\" (display 1) switched off.\n");

  EXPECT_EQ(run("login"), "\"Open at Login\" is now checked.\n");
  EXPECT_TRUE(loginItems->isRegistered());
  run("feedback");
  run("website");
  EXPECT_EQ(workspace->openedURLs().size(), 2u);
  run("update");
  EXPECT_EQ(updater->userInitiatedChecks(), 1);
  run("about");
  EXPECT_EQ(workspace->aboutPanelCount(), 1);

  EXPECT_NE(run("displays").find("display 1 \"Virtual XDR Display\", headroom 16: ColorSync"),
            std::string::npos);
  run("quit");
  EXPECT_TRUE(application->isTerminated());
  EXPECT_FALSE(displays->currentTable(1));
}

TEST_F(CommandTest, DeactivateAndActivatePostTheApplicationsNotifications) {
  auto defaultCenter = platform::NotificationCenter::defaultCenter();
  std::vector<std::string> posted;
  auto token = defaultCenter->addObserver(
      "", nullptr, nullptr,
      [&](const platform::Notification& notification) { posted.push_back(notification.name); });
  platform::Application::shared()->setActive(true);
  posted.clear();
  run("deactivate");
  run("deactivate");  // already inactive: nothing more
  run("activate");
  defaultCenter->removeObserver(token);
  EXPECT_EQ(posted, (std::vector<std::string>{platform::kApplicationDidResignActiveNotification,
                                              platform::kApplicationWillBecomeActiveNotification}));
  EXPECT_NE(run("help").find("deactivate"), std::string::npos);
}

TEST_F(CommandTest, AttachAndDetachChangeTheScreensAndPostTheChange) {
  launchAndStart();
  EXPECT_EQ(run("attach 7:16.5:Studio: Left"), "Attached display 7 \"Studio: Left\".\n");
  EXPECT_EQ(menuRows(menu())[2], "[Studio: Left: 7 off]");
  run("toggle 7");
  EXPECT_NE(run("displays").find("display 7 \"Studio: Left\", headroom 16.5: table 0 → 1.6"),
            std::string::npos);

  EXPECT_EQ(run("detach 7"), "Detached display 7.\n");
  EXPECT_EQ(menuRows(menu())[2], "---");
}

TEST_F(CommandTest, MistakesAreReportedAndChangeNothing) {
  systemVersion = {12, 0, 0};
  launchAndStart();
  trace->clear();
  struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"", ""},
      {"bogus", "Unknown command \"bogus\"; type \"help\" for the commands.\n"},
      {"menu now", "\"menu\" takes no argument.\n"},
      {"toggle", "usage: toggle ID (a display id from the menu)\n"},
      {"toggle -1", "usage: toggle ID (a display id from the menu)\n"},
      {"toggle 2", "The menu has no switch for display 2.\n"},
      {"login", "The menu has no \"Open at Login\" item.\n"},
      {"attach 3:bright:X",
       "usage: attach ID:HEADROOM:NAME (screen \"3:bright:X\": the headroom must be a number)\n"},
      {"attach 1:16:Again", "Display 1 is attached already.\n"},
      {"detach 9", "No display 9 is attached.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.reply);
  }
  EXPECT_TRUE(trace->calls().empty());
  EXPECT_FALSE(application->isTerminated());
}

TEST(OptionsTest, ScreensTraceAndSystemVersion) {
  std::string error;
  auto options = parseOptions({"--screen", "5:16:Left", "--screen=6:1.5:Right: SDR", "--trace",
                               "/tmp/t.jsonl", "--system-version", "12.6"},
                              &error);
  ASSERT_TRUE(options) << error;
  ASSERT_EQ(options->screens.size(), 2u);
  EXPECT_EQ(AppDelegate::displayIdForScreen(options->screens[1]), 6u);
  EXPECT_EQ(options->screens[1].localizedName, "Right: SDR");
  EXPECT_EQ(options->screens[1].maximumPotentialExtendedDynamicRangeColorComponentValue, 1.5);
  EXPECT_EQ(options->tracePath, "/tmp/t.jsonl");
  EXPECT_EQ(options->systemVersion, (platform::OperatingSystemVersion{12, 6, 0}));
  EXPECT_TRUE(options->simulate) << "screens of our own are simulated ones";

  auto defaults = parseOptions({});
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->screens.size(), 2u);
  EXPECT_EQ(defaults->screens[0].localizedName, "Virtual XDR Display");
  EXPECT_EQ(defaults->screens[0].maximumPotentialExtendedDynamicRangeColorComponentValue, 16.0);
  EXPECT_EQ(defaults->screens[1].localizedName, "Virtual SDR Display");
  EXPECT_EQ(defaults->screens[1].maximumPotentialExtendedDynamicRangeColorComponentValue, 1.0);
  EXPECT_FALSE(defaults->tracePath);
  EXPECT_FALSE(defaults->simulate) << "the X display's screens where there is one";
  EXPECT_TRUE(parseOptions({"--simulate"})->simulate);
}

TEST(OptionsTest, MalformedArgumentsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--screen"},
      {"--screen", "1:16"},
      {"--screen", "x:16:A"},
      {"--screen", "1::A"},
      {"--screen", "4294967296:16:A"},
      {"--screen", "1:nan:A"},
      {"--screen", "1:inf:A"},
      {"--screen", "1:-2:A"},
      {"--screen", "1:0:A"},
      {"--screen", "1:0.5:A"},
      {"--screen", "1:16:A", "--screen", "1:1:B"},
      {"--trace"},
      {"--trace="},
      {"--system-version", "13.x"},
      {"--system-version", "1.2.3.4"},
      {"--fullscreen"},
      {"--simulate=yes"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    std::string error;
    EXPECT_FALSE(parseOptions(args, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace glowmark::apptest
