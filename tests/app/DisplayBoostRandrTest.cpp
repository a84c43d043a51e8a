// The application's boost on the displays of a real, headless X server started for this suite.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/desktop/DisplayServicesRandr.h"
#include "support/EdidBuilder.h"
#include "support/XServer.h"  // last: Xlib's macros
#include "tests/app/AppTestSupport.h"

namespace glowmark::apptest {
namespace {

using testsupport::XServer;

std::vector<unsigned short> rampUpTo(int size, double top) {
  std::vector<unsigned short> ramp;
  for (int i = 0; i < size; ++i) {
    const double v = top * i / (size - 1);
    ramp.push_back(v >= 1 ? 65535 : static_cast<unsigned short>(std::lround(v * 65535)));
  }
  return ramp;
}

class DisplayBoostRandrTest : public AppTest {
 protected:
  static void SetUpTestSuite() { server_ = XServer::start(&whyNoServer_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    AppTest::SetUp();
    if (!server_) GTEST_SKIP() << "no X server for the display tests: " << whyNoServer_;
    const auto outputs = server_->activeOutputs();
    ASSERT_GE(outputs.size(), 2u);
    xdr = outputs[0];
    sdr = outputs[1];
    server_->setEdid(xdr, testsupport::makeEdid({"Glow XDR", 0x0016, 7, 160}));
    server_->setEdid(sdr, testsupport::makeEdid({"Office SDR", 0x0001, 8, std::nullopt}));
    for (const auto& output : outputs)
      server_->setRamp(output, XServer::calibrationRamp(server_->rampSize(output)));
  }

  // Launches the application on the server's displays, with `enabled` stored as switched on.
  void launchOnX() {
    std::string why;
    randr = platform::RandrDisplayServices::open({server_->name(), stateDir.path(), ""}, &why);
    ASSERT_TRUE(randr) << why;
    randr->setScreenParametersNotification(center, application.get());
    for (const auto& screen : randr->screens()) {
      if (screen.localizedName == "Glow XDR") xdrId = AppDelegate::displayIdForScreen(screen);
    }
    storeEnabledIds({platform::plist::Value(xdrId)});
    auto services = makeServices({});
    services.displays = randr;
    delegate = AppDelegate::create(std::move(services));
    application->setDelegate(delegate);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    ASSERT_EQ(advanceClock(kDeferredStartDelay), 1u);
  }

  std::vector<unsigned short> calibration(const testsupport::XOutput& output) const {
    return XServer::calibrationRamp(server_->rampSize(output));
  }
  std::vector<unsigned short> boosted(const testsupport::XOutput& output) const {
    return rampUpTo(server_->rampSize(output), 1.6);
  }

  static XServer* server_;
  static std::string whyNoServer_;
  testsupport::TempDir stateDir;
  testsupport::XOutput xdr, sdr;
  std::shared_ptr<platform::RandrDisplayServices> randr;
  platform::DisplayId xdrId = 0;
};

XServer* DisplayBoostRandrTest::server_ = nullptr;
std::string DisplayBoostRandrTest::whyNoServer_;

TEST_F(DisplayBoostRandrTest, TheXdrOutputIsBoostedReappliedOnChangesAndRestoredAtQuit) {
  launchOnX();
  EXPECT_EQ(menuRows(menu())[1], "[Glow XDR: " + std::to_string(xdrId) + " on]");
  EXPECT_EQ(server_->redRamp(xdr), boosted(xdr));
  EXPECT_EQ(server_->redRamp(sdr), calibration(sdr));
  EXPECT_TRUE(std::filesystem::exists(randr->savedRampsFile()));

  // Something else resets the XDR ramp; then a monitor is plugged into the second output. The
  // change re-applies: the XDR output is boosted again, the other gets the identity table.
  server_->setRamp(xdr, calibration(xdr));
  server_->setEdid(sdr, testsupport::makeEdid({"New SDR", 0x0002, 9, std::nullopt}));
  EXPECT_TRUE(platform::RunLoop::main().runUntil(
      [&] {
        return server_->redRamp(xdr) == boosted(xdr) &&
               server_->redRamp(sdr) == rampUpTo(server_->rampSize(sdr), 1.0);
      },
      std::chrono::seconds(10)));

  delegate->applicationWillTerminate();
  EXPECT_EQ(server_->redRamp(xdr), calibration(xdr));
  EXPECT_EQ(server_->redRamp(sdr), calibration(sdr));
  EXPECT_FALSE(std::filesystem::exists(randr->savedRampsFile()));
}

TEST_F(DisplayBoostRandrTest, SwitchingOffPutsTheOriginalRampBack) {
  launchOnX();
  auto control = displaySwitch(xdrId);
  ASSERT_TRUE(control);
  control->performClick();
  EXPECT_EQ(control->state, platform::kControlStateOff);
  EXPECT_EQ(server_->redRamp(xdr), calibration(xdr));
  control->performClick();
  EXPECT_EQ(server_->redRamp(xdr), boosted(xdr));
  delegate->applicationWillTerminate();
}

}  // namespace
}  // namespace glowmark::apptest
