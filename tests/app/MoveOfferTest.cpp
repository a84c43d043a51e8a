/*
 * Checks the offer to move the application at launch. The question is shown only when the bundle
 * is a real one and a simulated alert presenter is set. Answering with the second button stores
 * the suppress key, so later launches stay silent. A plain-folder bundle gets no question and
 * keeps its files in place, and the --no-move-prompt option clears offerMove.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/AppTestSupport.h"
#include "app/Options.h"
#include "move/AppMover.h"

namespace glowmark::apptest {
namespace {

class MoveOfferTest : public AppTest {
 protected:
  // Makes the application's bundle a real one, `Glowmark.app` with its Info.plist naming its
  // executable: only such a bundle is offered the move.
  void useRealBundle() {
    const auto app = bundleDir.path() / "Glowmark.app";
    std::filesystem::create_directories(app / "Contents/MacOS");
    std::filesystem::create_directories(app / "Contents/Resources");
    std::ofstream(app / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>glowmark</string></dict></plist>\n";
    std::ofstream(app / "Contents/MacOS/glowmark") << "#!/bin/sh\n";
    std::ofstream(app / "Contents/Resources/IconMenu.svg") << "<svg/>";
    // Made from the path only after the plist, executable and icon are written, so it sees a
    // complete bundle.
    bundle = platform::Bundle::atPath(app);
  }
};

TEST_F(MoveOfferTest, LaunchingAsksFirstAndGoesOnAfterDoNotMove) {
  useRealBundle();
  alerts = std::make_shared<platform::SimulatedAlertPresenter>();
  // Queued before launch so the first alert takes it: the second button, with the control state
  // on.
  alerts->enqueueAnswer({platform::kAlertSecondButtonReturn, platform::kControlStateOn});
  launch();
  const auto shown = alerts->shownAlerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].buttons()[1].title, "Do Not Move");
  EXPECT_TRUE(defaults->boolForKey(kMoveAlertSuppressKey));
  EXPECT_TRUE(delegate->statusItem()) << "the application starts as usual";

  // The next launch asks nothing.
  launch();
  // Still one alert, since the stored suppress key skips the question.
  EXPECT_EQ(alerts->shownAlerts().size(), 1u);
}

TEST_F(MoveOfferTest, WithoutAnyoneToAskThereIsNoQuestion) {
  useRealBundle();
  launch();
  EXPECT_TRUE(events("alert").empty());
  EXPECT_TRUE(delegate->statusItem());
}

TEST_F(MoveOfferTest, AProgramOutsideABundleIsNeverAsked) {
  // The fixture's bundle is a plain folder, as for a program run from its build tree.
  alerts = std::make_shared<platform::SimulatedAlertPresenter>();
  // The queued answer is never taken, because a plain folder is not offered the move.
  alerts->enqueueAnswer({platform::kAlertFirstButtonReturn});
  launch();
  EXPECT_TRUE(alerts->shownAlerts().empty());
  EXPECT_TRUE(std::filesystem::exists(bundleDir.path() / "Contents/Resources/IconMenu.svg"));
  EXPECT_TRUE(delegate->statusItem());
}

TEST_F(MoveOfferTest, TheOptionTurnsTheQuestionOff) {
  auto options = parseOptions({});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->offerMove);
  options = parseOptions({"--no-move-prompt"});
  ASSERT_TRUE(options);
  EXPECT_FALSE(options->offerMove);
  // Giving the flag a value makes parsing fail rather than being ignored.
  EXPECT_FALSE(parseOptions({"--no-move-prompt=1"}));
}

}  // namespace
}  // namespace glowmark::apptest
