// The rows of the status menu, their geometry and their actions.
#include "tests/app/AppTestSupport.h"

namespace glowmark::apptest {
namespace {

using platform::LayoutAttribute;
using platform::LayoutConstraint;
using platform::LayoutItem;
using Strings = std::vector<std::string>;

TEST_F(AppTest, MenuRowsForZeroOneAndTwoXdrScreens) {
  // In menuRows, a separator shows as ---, a submenu with ▸ and a key equivalent after its title.
  // A custom-view row shows in brackets, and a display row as its name, id and switch state.
  const Strings commands{"---", "Open at Login", "---", "Help ▸", "Quit ⌘q"};
  // Wraps a case's display rows between the header row and the fixed commands below them.
  auto with = [&](Strings rows) {
    rows.insert(rows.begin(), "[XDR Always On]");
    rows.insert(rows.end(), commands.begin(), commands.end());
    return rows;
  };
  struct {
    const char* name;
    std::vector<Screen> screens;
    Strings expected;
  } cases[] = {
      {"none", {Screen::make(2, "SDR", 1.0)}, with({"[No compatible XDR displays]"})},
      {"one",
       {Screen::make(2, "SDR", 1.0), Screen::make(1, "Built-in", 16.0)},
       with({"[Built-in: 1 on]"})},
      {"two, in system order",
       {Screen::make(9, "Studio", 16.0), Screen::make(2, "SDR", 1.0),
        Screen::make(1, "Built-in", 16.0)},
       with({"[Studio: 9 off]", "[Built-in: 1 on]"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Id 1 is stored before each launch, so the Built-in display shows on and the others off; the
    // SDR screen never gets a row.
    storeEnabledIds({1});
    launch(c.screens);
    // Display rows keep the order of the screen list, so Studio 9 comes before Built-in 1.
    EXPECT_EQ(menuRows(menu()), c.expected);
  }
}

TEST_F(AppTest, OnAnOlderSystemTheMenuHasNoOpenAtLoginAndNoSecondSeparator) {
  // On an older system version the menu drops Open at Login and the separator before it, and the
  // stored true is never read.
  systemVersion = {12, 6, 0};
  defaults->setBool(true, kOpenAtLoginKey);
  launch();
  EXPECT_EQ(menuRows(menu()), (Strings{"[XDR Always On]", "[Virtual XDR Display: 1 off]", "---",
                                       "Help ▸", "Quit ⌘q"}));
  EXPECT_FALSE(delegate->isOpenAtLogin()) << "the flag is read only where the item exists";
}

TEST_F(AppTest, HelpSubmenuAndCommandsCarryTheirActions) {
  launch();
  struct Expected {
    const char* title;
    const char* action;
    const char* target;
    const char* key;
  };
  // An empty string stands for no action, no target or no key equivalent.
  const Expected top[] = {
      {"Open at Login", "openAtLoginWithItem:", "delegate", ""},
      {"Help", "", "", ""},
      {"Quit", "terminate:", "", "q"},
  };
  for (const auto& e : top) {
    SCOPED_TRACE(e.title);
    auto item = menu().itemWithTitle(e.title);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->action, e.action);
    EXPECT_EQ(item->target, e.target);
    EXPECT_EQ(item->keyEquivalent, e.key);
  }

  const auto& help = menu().itemWithTitle("Help")->submenu;
  ASSERT_TRUE(help);
  // The Help submenu has four commands, with a separator before About.
  EXPECT_EQ(menuRows(*help), (Strings{"Send Feedback", "Open Website", "Check for Updates…", "---",
                                      "About Glowmark"}));
  const Expected sub[] = {
      {"Send Feedback", "sendFeedback", "", ""},
      {"Open Website", "openWebsite", "", ""},
      {"Check for Updates…", "checkForUpdates:", "updaterController", ""},
      {"About Glowmark", "showAbout", "", ""},
  };
  for (const auto& e : sub) {
    SCOPED_TRACE(e.title);
    auto item = help->itemWithTitle(e.title);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->action, e.action);
    EXPECT_EQ(item->target, e.target);
    EXPECT_EQ(item->keyEquivalent, e.key);
  }
}

TEST_F(AppTest, RowGeometryFollowsTheLayoutOfEachRowKind) {
  launch();
  // On the default single screen the header is item 0 and the display row is item 1.
  const auto headerView = menu().items[0]->view;
  const auto displayView = menu().items[1]->view;
  // Relaunching with no screens puts the empty-list row at index 1 instead.
  launch({});
  const auto emptyView = menu().items[1]->view;

  // Shared by the header and empty-list rows: the label's left edge is offset 13 and its bottom -2
  // from the row's.
  const auto pinnedToBottom = std::vector<LayoutConstraint>{
      LayoutConstraint::equal(LayoutItem::Label, LayoutAttribute::Left, LayoutItem::Row,
                              LayoutAttribute::Left, 13),
      LayoutConstraint::equal(LayoutItem::Label, LayoutAttribute::Bottom, LayoutItem::Row,
                              LayoutAttribute::Bottom, -2),
  };
  // Each row kind's expected frame, label text, font, colour, truncation, label frame and
  // constraints.
  struct {
    const char* name;
    std::shared_ptr<platform::MenuRowView> view;
    platform::Rect frame;
    platform::TextField label;
    std::vector<LayoutConstraint> constraints;
  } cases[] = {
      {"header",
       headerView,
       {0, 0, 230, 26},
       {"XDR Always On",
        {12, platform::FontWeight::Semibold},
        platform::TextColor::Label,
        platform::LineBreakMode::ByTruncatingTail,
        {0, 0, 150, 26}},
       pinnedToBottom},
      {"display",
       displayView,
       {0, 0, 230, 30},
       {"Virtual XDR Display",
        {13, platform::FontWeight::Regular},
        platform::TextColor::Label,
        platform::LineBreakMode::ByTruncatingMiddle,
        {0, 0, 150, 30}},
       {LayoutConstraint::fixed(LayoutItem::Label, LayoutAttribute::Width, 150),
        LayoutConstraint::equal(LayoutItem::Label, LayoutAttribute::Left, LayoutItem::Row,
                                LayoutAttribute::Left, 13),
        LayoutConstraint::equal(LayoutItem::Label, LayoutAttribute::CenterY, LayoutItem::Row,
                                LayoutAttribute::CenterY),
        LayoutConstraint::equal(LayoutItem::Control, LayoutAttribute::Right, LayoutItem::Row,
                                LayoutAttribute::Right, -14),
        LayoutConstraint::equal(LayoutItem::Control, LayoutAttribute::CenterY, LayoutItem::Row,
                                LayoutAttribute::CenterY)}},
      {"empty list",
       emptyView,
       {0, 0, 230, 26},
       {"No compatible XDR displays",
        {13, platform::FontWeight::Regular},
        platform::TextColor::SecondaryLabel,
        platform::LineBreakMode::ByTruncatingTail,
        {0, 0, 150, 26}},
       pinnedToBottom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.view);
    EXPECT_EQ(c.view->frame, c.frame);
    EXPECT_EQ(c.view->label, c.label);
    EXPECT_EQ(c.view->constraints, c.constraints);
  }

  // Only the display row has a switch control.
  EXPECT_FALSE(headerView->control);
  EXPECT_FALSE(emptyView->control);
  const auto& control = displayView->control;
  ASSERT_TRUE(control);
  // The switch spans the full 230 by 30 row and sends toggleStatus: to the delegate.
  EXPECT_EQ(control->frame, (platform::Rect{0, 0, 230, 30}));
  EXPECT_EQ(control->controlSize, platform::ControlSize::Small);
  EXPECT_EQ(control->action, "toggleStatus:");
  EXPECT_EQ(control->target, "delegate");
}

TEST_F(AppTest, ALongDisplayNameIsCutInTheMiddleInsideItsLabel) {
  const std::string name = "Extraordinarily Long External Display Name";
  launch({Screen::make(1, name, 16.0)});
  const std::string text = platform::renderMenuText(menu());
  // 150 points of 13-point text hold 20 characters: 10 from the start, the ellipsis, 9 from the
  // end.
  EXPECT_NE(text.find("Extraordin…play Name"), std::string::npos) << text;
  // The full name must not appear anywhere in the rendered text.
  EXPECT_EQ(text.find(name), std::string::npos) << text;
}

TEST_F(AppTest, AfterAScreenChangeTheMenuShowsTheNewDisplaysWithStoredStates) {
  launchAndStart({Screen::make(1, "A", 16.0)});
  displaySwitch(1)->performClick();
  // Writing ids 1 and 3 straight into the defaults, with no click for 3, gives display 3 a stored
  // on state before it attaches.
  defaults->setObject(platform::plist::Value(platform::plist::Array{1, 3}), kEnabledDisplayIdsKey);

  displays->attach(Screen::make(3, "B", 16.0));
  displays->attach(Screen::make(4, "C", 16.0));
  // Row 0 is the header, so display rows start at index 1; display 4 shows off since its id was
  // never stored.
  EXPECT_EQ(menuRows(menu())[1], "[A: 1 on]");
  EXPECT_EQ(menuRows(menu())[2], "[B: 3 on]");
  EXPECT_EQ(menuRows(menu())[3], "[C: 4 off]");

  displays->detach(1);
  // Detaching display 1 removes its row and moves the others up.
  EXPECT_EQ(menuRows(menu())[1], "[B: 3 on]");
  EXPECT_EQ(menuRows(menu())[2], "[C: 4 off]");
}

TEST_F(AppTest, EveryRebuildReplacesTheUpdateItemWhichReachesTheUpdater) {
  launch();
  const auto first = delegate->checkForUpdatesMenuItem();
  // A rebuild replaces the update item, and the delegate's accessor returns the new one.
  delegate->reloadMenusWithSender();
  const auto second = delegate->checkForUpdatesMenuItem();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  // The new item is the one actually in the Help submenu.
  EXPECT_EQ(menu().itemWithTitle("Help")->submenu->itemWithTitle("Check for Updates…"), second);

  second->performAction();
  // Performing it reaches the updater as one user-initiated check.
  EXPECT_EQ(updater->userInitiatedChecks(), 1);
}

TEST_F(AppTest, TheTraceShowsTheMenuAsBuilt) {
  storeEnabledIds({1});
  launch();
  const auto items = events("menu").back()["items"];
  // Seven items: header, display, separator, Open at Login, separator, Help and Quit, so index 5
  // is Help and index 6 is Quit.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[1]["view"]["label"], "Virtual XDR Display");
  EXPECT_EQ(items[1]["view"]["switch"]["displayId"], 1);
  // State 1, since id 1 was stored before launch.
  EXPECT_EQ(items[1]["view"]["switch"]["state"], 1);
  EXPECT_EQ(items[2]["separator"], true);
  EXPECT_EQ(items[5]["submenu"][2]["title"], "Check for Updates…");
  EXPECT_EQ(items[5]["submenu"][2]["target"], "updaterController");
  EXPECT_EQ(items[6]["keyEquivalent"], "q");
}

}  // namespace
}  // namespace glowmark::apptest
