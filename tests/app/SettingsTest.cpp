// The settings record and the stored choices across launches.
#include "app/Settings.h"
#include "tests/app/AppTestSupport.h"

namespace glowmark::apptest {
namespace {

using nlohmann::json;

TEST(SettingsTest, EncodesExactlyBothKeysOpenAtLoginFirstAndReadsThemBack) {
  // The last id is the largest 32-bit unsigned value, so the encoded form must carry it without
  // loss.
  const Settings settings{true, {3, 1, 4294967295u}};
  const auto form = settings.encode();
  // Comparing the whole dump fixes the key order and checks that no other key is written.
  EXPECT_EQ(form.dump(), R"({"openAtLogin":true,"enabledDisplayIds":[3,1,4294967295]})");
  // Parsing the dumped text back before decoding checks the round trip through text, not just
  // through the in-memory value.
  EXPECT_EQ(Settings::decode(json::parse(form.dump())), settings);
}

TEST(SettingsTest, ReadingFailsOnAMissingOrMistypedKey) {
  using Kind = SettingsDecodingError::Kind;
  // Each case gives the input text, the error kind decode must report and the key it must name.
  // -1, 4294967296 and 1.5 fall outside unsigned 32-bit integers, and a top-level array names no
  // key.
  struct {
    const char* form;
    Kind kind;
    const char* key;
  } cases[] = {
      {R"({"openAtLogin":false})", Kind::KeyNotFound, "enabledDisplayIds"},
      {R"({"enabledDisplayIds":[]})", Kind::KeyNotFound, "openAtLogin"},
      {R"({"openAtLogin":1,"enabledDisplayIds":[]})", Kind::TypeMismatch, "openAtLogin"},
      {R"({"openAtLogin":true,"enabledDisplayIds":{}})", Kind::TypeMismatch, "enabledDisplayIds"},
      {R"({"openAtLogin":true,"enabledDisplayIds":[1,"2"]})", Kind::TypeMismatch,
       "enabledDisplayIds"},
      {R"({"openAtLogin":true,"enabledDisplayIds":[-1]})", Kind::TypeMismatch, "enabledDisplayIds"},
      {R"({"openAtLogin":true,"enabledDisplayIds":[4294967296]})", Kind::TypeMismatch,
       "enabledDisplayIds"},
      {R"({"openAtLogin":true,"enabledDisplayIds":[1.5]})", Kind::TypeMismatch,
       "enabledDisplayIds"},
      {R"([true,[]])", Kind::TypeMismatch, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // Preset to a kind and key that no case expects together, so a decode that fails without
    // filling in the error does not pass.
    SettingsDecodingError error{Kind::KeyNotFound, "unset"};
    EXPECT_FALSE(Settings::decode(json::parse(c.form), &error));
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.key, c.key);
    EXPECT_FALSE(error.description().empty());
  }
}

TEST_F(AppTest, AFirstLaunchShowsEveryDisplayOffAndOpenAtLoginUncheckedAndWritesNothing) {
  launchAndStart({Screen::make(1, "A", 16.0), Screen::make(2, "B", 20.0)});
  EXPECT_EQ(displaySwitch(1)->state, platform::kControlStateOff);
  EXPECT_EQ(displaySwitch(2)->state, platform::kControlStateOff);
  EXPECT_EQ(menu().itemWithTitle("Open at Login")->state, platform::kControlStateOff);
  EXPECT_FALSE(delegate->isOpenAtLogin());
  // Showing the defaults on a first launch must not save anything.
  EXPECT_EQ(defaultsBackend->saveCount(), 0);
}

TEST_F(AppTest, ChoicesSurviveARestartAndIdsOfDetachedDisplaysComeBack) {
  launchAndStart({Screen::make(1, "A", 16.0), Screen::make(3, "B", 16.0)});
  displaySwitch(3)->performClick();
  menu().itemWithTitle("Open at Login")->performAction();
  displays->detach(3);
  EXPECT_FALSE(displaySwitch(3));
  // The stored id list keeps display 3 after it detaches, and holds only 3, since display 1 was
  // never switched on.
  EXPECT_EQ(defaults->arrayForKey(kEnabledDisplayIdsKey), platform::plist::Array{3});

  // A new process over the same stored domain, with display 3 missing at first.
  defaults = std::make_shared<platform::UserDefaults>(defaultsBackend);
  launchAndStart({Screen::make(1, "A", 16.0)});
  EXPECT_EQ(delegate->enabledDisplayIds(), std::vector<DisplayId>{3});
  EXPECT_EQ(menu().itemWithTitle("Open at Login")->state, platform::kControlStateOn);

  displays->clearCalls();
  displays->attach(Screen::make(3, "B", 16.0));
  // Reattaching display 3 turns its switch on and sets a table from the stored choice alone, with
  // no click.
  EXPECT_EQ(displaySwitch(3)->state, platform::kControlStateOn);
  EXPECT_EQ(displays->currentTable(3), (std::vector<float>{0.0f, 1.6f}));
}

}  // namespace
}  // namespace glowmark::apptest
