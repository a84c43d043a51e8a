/*
 * Checks three parts of the desktop menu code: how `fitText` shortens a label to a number of
 * character columns, the text that `renderMenuText` draws for a menu, and how clicks reach the
 * handlers of switches and menu items. The render test builds one menu holding a custom row view,
 * a separator, a checked item, a submenu and an item with a key equivalent. It then compares the
 * result with the exact expected text, so any change in gutter width, indentation or symbols must
 * be matched here.
 */
#include <gtest/gtest.h>

#include "platform/desktop/Menu.h"

namespace platform {
namespace {

// Each case is shortened by character columns, and the ellipsis uses one of them. With 9 columns,
// middle truncation keeps 4 leading and 4 trailing characters. With 8, the 7 kept characters split
// 4 before and 3 after. Tail and head truncation keep 7 characters on one side, clipping drops the
// rest with no ellipsis, and 0 columns gives an empty string.
TEST(MenuTest, FitTextCutsWhereTheLineBreakModeSays) {
  struct {
    const char* text;
    std::size_t columns;
    LineBreakMode mode;
    const char* expected;
  } cases[] = {
      {"Studio Display", 14, LineBreakMode::ByTruncatingMiddle, "Studio Display"},
      {"Studio Display", 9, LineBreakMode::ByTruncatingMiddle, "Stud…play"},
      {"Studio Display", 8, LineBreakMode::ByTruncatingMiddle, "Stud…lay"},
      {"Studio Display", 8, LineBreakMode::ByTruncatingTail, "Studio …"},
      {"Studio Display", 8, LineBreakMode::ByTruncatingHead, "…Display"},
      {"Studio Display", 6, LineBreakMode::ByClipping, "Studio"},
      {"Studio Display", 0, LineBreakMode::ByTruncatingTail, ""},
      // Characters, not bytes: a multi-byte character is never split.
      {"Écran intégré", 8, LineBreakMode::ByTruncatingMiddle, "Écra…gré"},
  };
  for (const auto& c : cases) {
    // The cases run in a loop, so the trace names the failing text and column count.
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.columns));
    EXPECT_EQ(fitText(c.text, c.columns, c.mode), c.expected);
  }
}

TEST(MenuTest, RendersCheckMarksKeysSubmenusSwitchesAndCutLabels) {
  Menu menu;
  auto row = std::make_shared<MenuItem>();
  row->view = std::make_shared<MenuRowView>();
  row->view->frame = {0, 0, 230, 30};
  row->view->label = TextField{"A Rather Long Display Name",
                               {13, FontWeight::Regular},
                               TextColor::Label,
                               LineBreakMode::ByTruncatingMiddle,
                               {0, 0, 150, 30}};
  row->view->control = std::make_shared<Switch>();
  row->view->control->state = kControlStateOn;
  // The 60-point width constraint sets the rendered label width, not the 150-point frame. The left
  // constraint and the right constraint of -14 place the label and the switch inside the row.
  row->view->constraints = {LayoutConstraint::fixed(LayoutItem::Label, LayoutAttribute::Width, 60),
                            LayoutConstraint::equal(LayoutItem::Label, LayoutAttribute::Left,
                                                    LayoutItem::Row, LayoutAttribute::Left, 13),
                            LayoutConstraint::equal(LayoutItem::Control, LayoutAttribute::Right,
                                                    LayoutItem::Row, LayoutAttribute::Right, -14)};
  // The expected text puts check marks in a two-column gutter, submenu items four columns deeper,
  // and the key "q" as ⌘Q.
  menu.addItem(row);
  menu.addItem(MenuItem::separatorItem());
  auto checked = std::make_shared<MenuItem>("Checked", "", "");
  checked->state = kControlStateOn;
  menu.addItem(checked);
  auto more = std::make_shared<MenuItem>("More", "", "");
  more->submenu = std::make_shared<Menu>();
  more->submenu->addItem(std::make_shared<MenuItem>("Inner", "", ""));
  menu.addItem(more);
  menu.addItem(std::make_shared<MenuItem>("Quit", "terminate:", "q"));

  // 60 points of 13-point text hold 8 characters; the row is 32 columns wide and the switch
  // stays 14 points (2 columns) inside its right edge.
  EXPECT_EQ(renderMenuText(menu),
            "  A Ra…ame                [on]\n"
            "  ──────────────────────────────\n"
            "✓ Checked\n"
            "  More                         ▸\n"
            "      Inner\n"
            "  Quit                        ⌘Q\n");
}

// Clicking a switch toggles Off to On to Off, and the handler sees the state after the change.
TEST(MenuTest, ActionsReachTheirHandlers) {
  Switch control;
  std::vector<int> states;
  control.handler = [&](Switch& sender) { states.push_back(sender.state); };
  control.performClick();
  control.performClick();
  // A click in the mixed state lands on Off, as the third recorded state shows.
  control.state = kControlStateMixed;
  control.performClick();
  EXPECT_EQ(states, (std::vector<int>{kControlStateOn, kControlStateOff, kControlStateOff}));

  MenuItem plain("Plain", "", "");
  // Without a handler, `performAction` reports false. Once a handler is set, it returns true and
  // runs the handler exactly once.
  EXPECT_FALSE(plain.performAction());
  int chosen = 0;
  plain.handler = [&](MenuItem&) { ++chosen; };
  EXPECT_TRUE(plain.performAction());
  EXPECT_EQ(chosen, 1);
}

}  // namespace
}  // namespace platform
