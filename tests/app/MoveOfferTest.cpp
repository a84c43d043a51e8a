#include <gtest/gtest.h>

#include "app/AppTestSupport.h"
#include "app/Options.h"
#include "move/AppMover.h"

namespace glowmark::apptest {
namespace {

class MoveOfferTest : public AppTest {};

TEST_F(MoveOfferTest, LaunchingAsksFirstAndGoesOnAfterDoNotMove) {
  alerts = std::make_shared<platform::SimulatedAlertPresenter>();
  alerts->enqueueAnswer({platform::kAlertSecondButtonReturn, platform::kControlStateOn});
  launch();
  const auto shown = alerts->shownAlerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].buttons()[1].title, "Do Not Move");
  EXPECT_TRUE(defaults->boolForKey(kMoveAlertSuppressKey));
  EXPECT_TRUE(delegate->statusItem()) << "the application starts as usual";

  // The next launch asks nothing.
  launch();
  EXPECT_EQ(alerts->shownAlerts().size(), 1u);
}

TEST_F(MoveOfferTest, WithoutAnyoneToAskThereIsNoQuestion) {
  launch();
  EXPECT_TRUE(events("alert").empty());
  EXPECT_TRUE(delegate->statusItem());
}

TEST_F(MoveOfferTest, TheOptionTurnsTheQuestionOff) {
  auto options = parseOptions({});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->offerMove);
  options = parseOptions({"--no-move-prompt"});
  ASSERT_TRUE(options);
  EXPECT_FALSE(options->offerMove);
  EXPECT_FALSE(parseOptions({"--no-move-prompt=1"}));
}

}  // namespace
}  // namespace glowmark::apptest
