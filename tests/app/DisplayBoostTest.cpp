// Which screens are listed, and which display gets which table, when and in which order.
#include <cmath>
#include <limits>

#include "tests/app/AppTestSupport.h"

namespace glowmark::apptest {
namespace {

using platform::plist::Value;
using Strings = std::vector<std::string>;

TEST(DisplayIdTest, ComesFromTheScreenNumberOrFallsBackToDisplayOne) {
  struct {
    const char* name;
    std::optional<Value> number;
    DisplayId expected;
  } cases[] = {
      {"integer", Value(7), 7},    {"largest id", Value(std::int64_t{UINT32_MAX}), UINT32_MAX},
      {"zero", Value(0), 0},       {"integral real", Value(7.0), 7},
      {"absent", std::nullopt, 1}, {"fractional real", Value(7.5), 1},
      {"negative", Value(-3), 1},  {"above 32 bits", Value(std::int64_t{UINT32_MAX} + 1), 1},
      {"string", Value("7"), 1},   {"boolean", Value(true), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    if (c.number) screen.deviceDescription[platform::kScreenNumberKey] = *c.number;
    EXPECT_EQ(AppDelegate::displayIdForScreen(screen), c.expected);
  }
}

TEST_F(AppTest, ListsScreensFromHeadroomSixteenOnInSystemOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  storeEnabledIds({4});
  launch({Screen::make(5, "Just below", 15.99), Screen::make(4, "Exactly sixteen", 16.0),
          Screen::make(6, "Not a number", nan), Screen::make(3, "Far above", 1000.0)});
  EXPECT_EQ(delegate->displayList(),
            (std::vector<DisplayItem>{{4, "Exactly sixteen", true}, {3, "Far above", false}}));
}

TEST_F(AppTest, DeferredStartBoostsEveryStoredIdEvenWithoutAnXdrScreen) {
  storeEnabledIds({5, 1, 9});
  launch({Screen::make(2, "Virtual SDR Display", 1.0)});
  EXPECT_TRUE(delegate->displayList().empty());
  displays->clearCalls();

  advanceClock(kDeferredStartDelay);
  EXPECT_EQ(displayCalls(), (Strings{"restore", "boost 5", "boost 1", "boost 9"}));
  for (const auto& e : events("setTransferByTable")) {
    EXPECT_EQ(e["table"], (nlohmann::ordered_json{0.0, 1.6}));
  }
}

TEST_F(AppTest, ScreenChangeGivesEveryScreenAnExplicitTableAndNoRestore) {
  storeEnabledIds({1});
  Screen unnumbered;
  unnumbered.localizedName = "No number";
  launchAndStart({Screen::make(1, "XDR on", 16.0), Screen::make(2, "SDR", 1.0),
                  Screen::make(3, "XDR off", 16.0)});
  trace->clear();
  displays->clearCalls();

  displays->attach(unnumbered);
  // The menu is rebuilt first; the screen without a number counts as display 1.
  EXPECT_EQ(trace->calls().front(), "menu");
  EXPECT_EQ(displayCalls(), (Strings{"boost 1", "identity 2", "identity 3", "identity 1"}));
}

TEST_F(AppTest, TogglingChangesTheListStoresItWholeAndReappliesTheBoost) {
  struct {
    const char* name;
    platform::plist::Array stored;
    std::optional<DisplayId> switchId;
    int newState;
    std::vector<DisplayId> expected;
  } cases[] = {
      {"on appends", {3}, 1, platform::kControlStateOn, {3, 1}},
      {"on again adds no copy", {1, 3}, 1, platform::kControlStateOn, {1, 3}},
      {"mixed counts as on", {}, 1, platform::kControlStateMixed, {1}},
      {"off removes every copy", {1, 3, 1}, 1, platform::kControlStateOff, {3}},
      {"off for an id not listed", {3}, 1, platform::kControlStateOff, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeEnabledIds(c.stored);
    launchAndStart();
    trace->clear();
    displays->clearCalls();

    DisplayNSSwitch sender;
    sender.displayId = c.switchId;
    sender.state = c.newState;
    delegate->toggleStatus(sender);

    EXPECT_EQ(delegate->enabledDisplayIds(), c.expected);
    platform::plist::Array stored;
    for (auto id : c.expected)
      stored.emplace_back(id);
    EXPECT_EQ(defaults->arrayForKey(kEnabledDisplayIdsKey), stored);
    Strings expectedCalls{"restore"};
    for (auto id : c.expected)
      expectedCalls.push_back("boost " + std::to_string(id));
    EXPECT_EQ(displayCalls(), expectedCalls);
    EXPECT_EQ(trace->calls().front(), "defaults.set");
  }
}

TEST_F(AppTest, ASwitchWithoutADisplayDoesNothing) {
  launchAndStart();
  trace->clear();
  DisplayNSSwitch sender;
  sender.state = platform::kControlStateOn;
  delegate->toggleStatus(sender);
  EXPECT_TRUE(trace->calls().empty());
  EXPECT_TRUE(delegate->enabledDisplayIds().empty());
}

TEST_F(AppTest, AfterAToggleTheOtherDisplaysRunOnColorSyncNotOnTheIdentityTable) {
  launchAndStart({Screen::make(1, "A", 16.0), Screen::make(3, "B", 16.0)});
  displays->attach(Screen::make(2, "SDR", 1.0));
  EXPECT_TRUE(displays->currentTable(3)) << "identity after the screen change";

  auto control = displaySwitch(1);
  ASSERT_TRUE(control);
  control->performClick();
  EXPECT_EQ(displays->currentTable(1), (std::vector<float>{0.0f, 1.6f}));
  EXPECT_FALSE(displays->currentTable(2));
  EXPECT_FALSE(displays->currentTable(3));
  // The switch keeps its new position; the menu is not rebuilt.
  EXPECT_EQ(control, displaySwitch(1));
  EXPECT_EQ(control->state, platform::kControlStateOn);
}

TEST_F(AppTest, AStoredListWithAnythingButDisplayIdsIsIgnoredAsAWhole) {
  struct {
    const char* name;
    Value stored;
  } cases[] = {
      {"a string among numbers", platform::plist::Array{Value(2), Value("x"), Value(3)}},
      {"a boolean", platform::plist::Array{Value(2), Value(true)}},
      {"a negative number", platform::plist::Array{Value(2), Value(-1)}},
      {"a fraction", platform::plist::Array{Value(2.5)}},
      {"a number above 32 bits", platform::plist::Array{Value(std::int64_t{1} << 32)}},
      {"a nested array", platform::plist::Array{Value(platform::plist::Array{Value(2)})}},
      {"not an array", Value(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeEnabledIds({1});
    launch();
    ASSERT_EQ(delegate->enabledDisplayIds(), std::vector<DisplayId>{1});

    defaults->setObject(c.stored, kEnabledDisplayIdsKey);
    delegate->rebuildMenu();
    EXPECT_EQ(delegate->enabledDisplayIds(), std::vector<DisplayId>{1});
    EXPECT_EQ(displaySwitch(1)->state, platform::kControlStateOn);
  }
}

TEST_F(AppTest, IntegralRealsInTheStoredListAreDisplayIds) {
  storeEnabledIds({Value(1.0), Value(7)});
  launch();
  EXPECT_EQ(delegate->enabledDisplayIds(), (std::vector<DisplayId>{1, 7}));
}

}  // namespace
}  // namespace glowmark::apptest
