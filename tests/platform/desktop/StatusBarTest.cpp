/*
 * Checks the status bar front ends. On the simulated bar, a click first sends the button's action
 * and then opens whatever menu the item holds at that moment. The simulated bar can also hand out
 * items without buttons, and images are looked up by name among a bundle's resources. The terminal
 * bar writes the item and every menu it opens as lines of text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/desktop/StatusBar.h"
#include "platform/desktop/StatusBarSimulated.h"
#include "platform/desktop/StatusBarTerminal.h"
#include "platform/system/Bundle.h"
#include "support/TempHome.h"

namespace platform {
namespace {

TEST(StatusBarTest, AClickSendsTheActionAndThenOpensTheMenuItInstalled) {
  auto bar = std::make_shared<SimulatedStatusBar>();
  auto item = bar->statusItem(kVariableStatusItemLength);
  auto first = std::make_shared<Menu>();
  item->setMenu(first);
  auto rebuilt = std::make_shared<Menu>();
  // The action replaces the menu. Because the rebuilt menu is the one opened, the action must run
  // before the menu is read.
  item->button()->setAction("", "rebuild", [&] { item->setMenu(rebuilt); });
  item->button()->sendActionOn(kEventMaskLeftMouseUp | kEventMaskRightMouseUp);

  // `performClick` acts as a left mouse up.
  item->performClick();
  ASSERT_EQ(bar->openedMenus().size(), 1u);
  EXPECT_EQ(bar->openedMenus()[0], rebuilt);

  // A button that sends only on right-mouse-up leaves the menu as it is on a left click.
  item->button()->sendActionOn(kEventMaskRightMouseUp);
  // The menu is put back, so the second click can only open `first` if the right-mouse-only button
  // did not run the rebuild action.
  item->setMenu(first);
  item->performClick();
  EXPECT_EQ(bar->openedMenus()[1], first);
  // The button reports true for a click it is set to send on.
  EXPECT_TRUE(item->button()->performClick(kEventMaskRightMouseUp));
}

TEST(StatusBarTest, ABarCanGiveItemsWithoutButtons) {
  auto bar = std::make_shared<SimulatedStatusBar>();
  // When buttons are turned off, `button()` returns null, yet a click still opens the item's menu.
  bar->setMakesButtons(false);
  auto item = bar->statusItem(kVariableStatusItemLength);
  EXPECT_EQ(item->button(), nullptr);
  item->setMenu(std::make_shared<Menu>());
  item->performClick();
  EXPECT_EQ(bar->openedMenus().size(), 1u);
}

TEST(StatusBarTest, ImagesAreFoundAmongTheBundleResources) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Contents/Resources");
  // The lookup needs only a file named after the image with a .png extension under
  // Contents/Resources.
  std::ofstream(dir.path() / "Contents/Resources/IconMenu.png") << "png";
  auto bundle = Bundle::inMemory({}, dir.path());
  auto image = Image::named("IconMenu", *bundle);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->file.filename(), "IconMenu.png");
  EXPECT_FALSE(image->isTemplate);
  // A name with no matching file gives an empty result.
  EXPECT_FALSE(Image::named("Missing", *bundle));
}

TEST(StatusBarTest, TheTerminalBarShowsTheItemAndEveryMenuThatOpens) {
  std::ostringstream out;
  auto bar = std::make_shared<TerminalStatusBar>(out);
  auto item = bar->statusItem(kVariableStatusItemLength);
  // The image name shows in brackets. Each opened menu prints a title line and then its items
  // indented, with the key equivalent as ⌘Q.
  item->button()->setImage(Image{"IconMenu", "IconMenu.svg", true});
  auto menu = std::make_shared<Menu>();
  menu->addItem(std::make_shared<MenuItem>("Quit", "terminate:", "q"));
  item->setMenu(menu);
  item->performClick();
  EXPECT_EQ(out.str(), "status bar: [IconMenu]\n[IconMenu] menu\n  Quit  ⌘Q\n");
}

}  // namespace
}  // namespace platform
