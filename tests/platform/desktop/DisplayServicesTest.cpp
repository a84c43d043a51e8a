/*
 * Exercises the simulated display backend. It keeps one table per attached screen id until
 * restoreColorSyncSettings clears them all, and it records every call, refused ones included.
 * Attaching or detaching a screen posts the screen-change notification to the center it was given.
 */
#include <gtest/gtest.h>

#include "platform/desktop/DisplayServicesSimulated.h"

namespace platform {
namespace {

TEST(DisplayServicesTest, TablesHoldUntilRestoredAndOnlyAttachedDisplaysTakeThem) {
  SimulatedDisplayServices displays;
  const float boost[] = {0.0f, 1.6f};
  const float identity[] = {0.0f, 1.0f};
  EXPECT_EQ(displays.setTransferByTable(1, 2, boost, boost, boost), kDisplaySuccess);
  EXPECT_EQ(displays.setTransferByTable(2, 2, identity, identity, identity), kDisplaySuccess);
  // Id 7 is not attached, so its table is refused and currentTable(7) stays empty.
  EXPECT_EQ(displays.setTransferByTable(7, 2, boost, boost, boost), kDisplayIllegalArgument);
  EXPECT_EQ(displays.currentTable(1), (std::vector<float>{0.0f, 1.6f}));
  EXPECT_EQ(displays.currentTable(2), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_FALSE(displays.currentTable(7));
  EXPECT_EQ(displays.calls().size(), 3u) << "the refused call is recorded too";

  displays.restoreColorSyncSettings();
  EXPECT_FALSE(displays.currentTable(1));
  EXPECT_FALSE(displays.currentTable(2));
  EXPECT_EQ(displays.calls().back().kind,
            SimulatedDisplayServices::Call::Kind::RestoreColorSyncSettings);
}

TEST(DisplayServicesTest, AttachingAndDetachingPostTheScreenChange) {
  // Starting with no screens means every screen below comes from attach.
  SimulatedDisplayServices displays(std::vector<Screen>{});
  auto center = std::make_shared<NotificationCenter>();
  int sender = 0;
  std::vector<const void*> posts;
  center->addObserver(kApplicationDidChangeScreenParametersNotification, nullptr, nullptr,
                      [&](const Notification& n) { posts.push_back(n.object); });
  displays.setScreenParametersNotification(center, &sender);

  EXPECT_TRUE(displays.attach(Screen::make(3, "A", 16.0)));
  EXPECT_TRUE(displays.attach(Screen::make(4, "B", 1.0)));
  // A second attach with an id already present is refused.
  EXPECT_FALSE(displays.attach(Screen::make(3, "Again", 16.0)));
  ASSERT_EQ(displays.screens().size(), 2u);
  // Screens without a frame are placed side by side.
  EXPECT_EQ(displays.screens()[1].frame.x,
            displays.screens()[0].frame.x + displays.screens()[0].frame.width);

  const float boost[] = {0.0f, 1.6f};
  displays.setTransferByTable(3, 2, boost, boost, boost);
  EXPECT_TRUE(displays.detach(3));
  // Detaching also drops the table set on id 3 just before.
  EXPECT_FALSE(displays.detach(3));
  EXPECT_FALSE(displays.currentTable(3));
  // Three posts, from the two accepted attaches and the first detach; the refused attach and
  // detach post nothing.
  EXPECT_EQ(posts, (std::vector<const void*>{&sender, &sender, &sender}));
}

}  // namespace
}  // namespace platform
