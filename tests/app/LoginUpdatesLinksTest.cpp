// "Open at Login", updates, the links and the About panel.
#include "support/PlatformScopes.h"
#include "tests/app/AppTestSupport.h"

namespace glowmark::apptest {
namespace {

struct LoginState {
  int checkMark;
  std::optional<bool> stored;
  bool registered;

  friend bool operator==(const LoginState&, const LoginState&) = default;
};

class LoginTest : public AppTest {
 protected:
  std::shared_ptr<platform::MenuItem> loginItem() { return menu().itemWithTitle("Open at Login"); }
  LoginState state() {
    std::optional<bool> stored;
    if (auto value = defaults->objectForKey(kOpenAtLoginKey)) stored = value->asBool();
    return {loginItem()->state, stored, loginItems->isRegistered()};
  }
};

TEST_F(LoginTest, ClickingOpenAtLoginTwiceReturnsEverythingToWhereItStarted) {
  for (bool startOn : {false, true}) {
    SCOPED_TRACE(startOn ? "starting checked" : "starting unchecked");
    defaults->setBool(startOn, kOpenAtLoginKey);
    if (startOn) loginItems->registerAndReturnError();
    launch();
    const LoginState before = state();
    EXPECT_EQ(before.checkMark, startOn ? platform::kControlStateOn : platform::kControlStateOff);
    trace->clear();

    loginItem()->performAction();
    EXPECT_EQ(state(), (LoginState{startOn ? platform::kControlStateOff : platform::kControlStateOn,
                                   !startOn, !startOn}));
    loginItem()->performAction();
    EXPECT_EQ(state(), before);
    EXPECT_EQ(trace->calls(),
              (std::vector<std::string>{"defaults.set", "loginItem", "defaults.set", "loginItem"}));
    EXPECT_EQ(events("loginItem")[0]["register"], !startOn);
    EXPECT_EQ(events("loginItem")[1]["register"], startOn);
  }
}

TEST_F(LoginTest, ARefusedRequestShowsTheRealStateAcrossRebuildsAndSaysWhy) {
  for (bool startOn : {false, true}) {
    SCOPED_TRACE(startOn ? "turning off" : "turning on");
    defaults->setBool(startOn, kOpenAtLoginKey);
    loginItems->setRefusesRequests(false);
    if (startOn) {
      ASSERT_TRUE(loginItems->registerAndReturnError());
    }
    loginItems->setRefusesRequests(true);
    launch();
    testsupport::DiagnosticCapture diagnostics;
    loginItem()->performAction();
    const int real = startOn ? platform::kControlStateOn : platform::kControlStateOff;
    EXPECT_EQ(state(), (LoginState{real, startOn, startOn}));
    EXPECT_EQ(loginItems->requests().back(), !startOn);
    EXPECT_TRUE(diagnostics.has(
        platform::DiagnosticLevel::Warning,
        std::string("\"Open at Login\" could not be turned ") + (startOn ? "off" : "on")))
        << diagnostics.first(platform::DiagnosticLevel::Warning);

    delegate->rebuildMenu();
    EXPECT_EQ(loginItem()->state, real);
    EXPECT_EQ(delegate->isOpenAtLogin(), startOn);
  }
}

TEST_F(LoginTest, OnAnOlderSystemTheChoiceIsStoredButNothingIsRegistered) {
  systemVersion = {12, 0, 0};
  launch();
  platform::MenuItem item("Open at Login", "openAtLoginWithItem:", "");
  delegate->openAtLoginWithItem(item);
  EXPECT_EQ(item.state, platform::kControlStateOn);
  EXPECT_TRUE(defaults->boolForKey(kOpenAtLoginKey));
  EXPECT_TRUE(loginItems->requests().empty());
}

TEST_F(AppTest, LinksOpenTheFeedbackAddressAndTheWebPage) {
  launch();
  const auto& help = *menu().itemWithTitle("Help")->submenu;
  help.itemWithTitle("Send Feedback")->performAction();
  help.itemWithTitle("Open Website")->performAction();

  const auto urls = workspace->openedURLs();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_TRUE(urls[0].starts_with("mailto:")) << urls[0];
  EXPECT_TRUE(urls[0].ends_with("?subject=Glowmark%20Feedback")) << urls[0];
  EXPECT_TRUE(urls[1].starts_with("https://")) << urls[1];
  EXPECT_TRUE(urls[1].ends_with("?ref=appmenu")) << urls[1];
  EXPECT_EQ(events("openURL")[1]["url"], urls[1]);
}

TEST_F(AppTest, AboutBringsTheApplicationToTheFrontBeforeThePanel) {
  launch();
  workspace->setOtherApplicationActive();
  trace->clear();
  menu().itemWithTitle("Help")->submenu->itemWithTitle("About Glowmark")->performAction();
  EXPECT_TRUE(workspace->isApplicationActive());
  EXPECT_EQ(workspace->aboutPanelCount(), 1);
  EXPECT_TRUE(workspace->aboutPanelShownWhileActive());
  EXPECT_EQ(trace->calls(), (std::vector<std::string>{"activate", "aboutPanel"}));
  EXPECT_EQ(events("activate")[0]["ignoringOtherApps"], true);
}

}  // namespace
}  // namespace glowmark::apptest
