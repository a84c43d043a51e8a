// The RandR backend against a real, headless X server started for this suite.
#include <gtest/gtest.h>
#include <spawn.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/desktop/DisplayServicesRandr.h"
#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Dispatch.h"
#include "platform/system/Paths.h"
#include "support/EdidBuilder.h"
#include "support/XServer.h"  // last: Xlib's macros

namespace platform {
namespace {

using testsupport::XOutput;
using testsupport::XServer;

// A two-entry table rising from 0 to 1.6, which on the server should match linearRamp(size, 1.6).
const float kBoost[] = {0.0f, 1.6f};

// The ramp a table of two entries 0 and `top` gives on `size` entries.
std::vector<unsigned short> linearRamp(int size, double top) {
  std::vector<unsigned short> ramp;
  for (int i = 0; i < size; ++i) {
    const double v = top * i / (size - 1);
    // For size 3 and top 1.6: i = 1 gives 0.8 and lround(0.8 * 65535) = 52428, while i = 2 gives
    // 1.6, at least 1, and so saturates to 65535.
    ramp.push_back(v >= 1 ? 65535 : static_cast<unsigned short>(std::lround(v * 65535)));
  }
  return ramp;
}

// Diagnostics reported while it exists.
class RandrDiagnostics {
 public:
  // Replaces the process-wide sink and keeps the one replaced; lines are stored under a mutex
  // since reports may come from threads other than the test's.
  RandrDiagnostics() {
    previous_ = setDiagnosticSink([this](DiagnosticLevel, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  // Putting back the previous sink on destruction lets a fresh instance be made per case or nested
  // inside another.
  ~RandrDiagnostics() { setDiagnosticSink(std::move(previous_)); }
  // Matches a substring of any line, so callers pass only the stable part of a message.
  bool contains(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  DiagnosticSink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class DisplayServicesRandrTest : public ::testing::Test {
 protected:
  // One X server serves the whole suite; it is released into a raw pointer and deleted in
  // TearDownTestSuite. If start fails, whyNoServer_ keeps the reason and SetUp skips every test.
  static void SetUpTestSuite() {
    server_ = XServer::start(&whyNoServer_).release();
    if (server_) std::cout << "[ using " << server_->kind() << " " << server_->name() << " ]\n";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no X server for the display tests: " << whyNoServer_;
    outputs = server_->activeOutputs();
    // Two outputs are needed: the first plays the XDR monitor, the second the SDR one.
    ASSERT_GE(outputs.size(), 2u);
    xdr = outputs[0];
    sdr = outputs[1];
    // EDIDs and calibration ramps are set again before each test so that changes made by an
    // earlier test do not carry over.
    server_->setEdid(xdr, testsupport::makeEdid({"Glow XDR", 0x0016, 1600, 160}));
    server_->setEdid(sdr, testsupport::makeEdid({"Office SDR", 0x0001, 42, std::nullopt}));
    for (const auto& output : outputs)
      server_->setRamp(output, XServer::calibrationRamp(server_->rampSize(output)));
  }

  std::shared_ptr<RandrDisplayServices> open() {
    std::string why;
    // Saved ramps go to the per-test state directory; the third field stays empty, and the last
    // test shows that a value such as "wayland-0" is refused.
    auto displays = RandrDisplayServices::open({server_->name(), stateDir.path(), ""}, &why);
    EXPECT_TRUE(displays) << why;
    return displays;
  }

  // The id of the screen named `name`.
  static DisplayId idOf(const DisplayServices& displays, const std::string& name) {
    // A screen's id is the integer stored under kScreenNumberKey in its device description.
    for (const auto& screen : displays.screens()) {
      if (screen.localizedName == name)
        return static_cast<DisplayId>(*screen.deviceDescription.at(kScreenNumberKey).asInteger());
    }
    // Records a non-fatal failure and returns 0 so the calling test can go on.
    ADD_FAILURE() << "no screen named " << name;
    return 0;
  }

  // The ramp each output holds after SetUp, the baseline every restore must bring back.
  std::vector<unsigned short> calibration(const XOutput& output) const {
    return XServer::calibrationRamp(server_->rampSize(output));
  }

  static XServer* server_;
  static std::string whyNoServer_;
  testsupport::TempDir stateDir;
  std::vector<XOutput> outputs;
  XOutput xdr, sdr;
};

XServer* DisplayServicesRandrTest::server_ = nullptr;
std::string DisplayServicesRandrTest::whyNoServer_;

TEST_F(DisplayServicesRandrTest, ScreensAreTheActiveOutputsNamedAndMeasuredByTheirEdids) {
  auto displays = open();
  ASSERT_TRUE(displays);
  const auto screens = displays->screens();
  // Screens come in the order of the server's active outputs, so index 0 is the XDR output.
  ASSERT_EQ(screens.size(), outputs.size());
  EXPECT_EQ(screens[0].localizedName, "Glow XDR");
  EXPECT_EQ(screens[0].maximumPotentialExtendedDynamicRangeColorComponentValue, 16.0);
  EXPECT_EQ(screens[1].localizedName, "Office SDR");
  EXPECT_EQ(screens[1].maximumPotentialExtendedDynamicRangeColorComponentValue, 1.0);
  for (std::size_t i = 0; i < 2; ++i) {
    const Rect& f = screens[i].frame;
    // Each frame must equal the output's position and size as the server reports them, compared as
    // x, y, width, height.
    EXPECT_EQ((std::vector<double>{f.x, f.y, f.width, f.height}), server_->frame(outputs[i]));
  }
  const DisplayId xdrId = idOf(*displays, "Glow XDR");
  EXPECT_NE(xdrId, idOf(*displays, "Office SDR"));
  EXPECT_EQ(idOf(*open(), "Glow XDR"), xdrId) << "ids are the same in the next run";

  // What the second monitor's EDID says decides its name and headroom.
  auto cut = testsupport::makeEdid({"Cut Off", 2, 2, 160});
  // Cut to 200 bytes, the EDID still declares one extension block that is no longer present; the
  // name still comes through, but the headroom falls back to 1.0.
  cut.resize(200);
  auto badBase = testsupport::makeEdid({"Bad Base", 2, 2, 160});
  // Inverting one byte of the base block breaks its checksum, so neither the name nor the headroom
  // is taken from it.
  badBase[30] ^= 0xff;
  struct {
    const char* what;
    std::vector<std::uint8_t> edid;
    std::string name;  // empty: the output's own name
    double headroom;
    const char* logged;
  } cases[] = {
      {"no EDID", {}, "", 1.0, nullptr},
      {"400 nits", testsupport::makeEdid({"Bright", 3, 3, 96}), "Bright", 4.0, nullptr},
      {"extension cut off", cut, "Cut Off", 1.0, "1 extension blocks declared, 0 present"},
      {"damaged base block", badBase, "", 1.0, "checksum does not add up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh recorder for each case, so a message logged for one case cannot satisfy the next.
    RandrDiagnostics diagnostics;
    server_->setEdid(sdr, c.edid);
    // screens() is called again after each change, so it must reflect the current EDID rather than
    // one read at open.
    const auto screen = displays->screens()[1];
    EXPECT_EQ(screen.localizedName, c.name.empty() ? sdr.name : c.name);
    EXPECT_EQ(screen.maximumPotentialExtendedDynamicRangeColorComponentValue, c.headroom);
    if (c.logged) {
      EXPECT_TRUE(diagnostics.contains(c.logged));
    }
  }
}

TEST_F(DisplayServicesRandrTest, TablesBecomeRampsAndRestoringBringsBackTheOriginals) {
  auto displays = open();
  ASSERT_TRUE(displays);
  const DisplayId xdrId = idOf(*displays, "Glow XDR");
  const DisplayId sdrId = idOf(*displays, "Office SDR");
  const int size = server_->rampSize(xdr);

  // A boost writes the saved-ramps file, and only the boosted output's ramp changes.
  EXPECT_EQ(displays->setTransferByTable(xdrId, 2, kBoost, kBoost, kBoost), kDisplaySuccess);
  EXPECT_EQ(server_->redRamp(xdr), linearRamp(size, 1.6));
  EXPECT_EQ(server_->redRamp(sdr), calibration(sdr)) << "the other output is left alone";
  EXPECT_TRUE(std::filesystem::exists(displays->savedRampsFile()));

  // Three entries, interpolated between them; values outside 0..1 are clamped.
  const float curve[] = {-0.5f, 0.25f, 1.0f};
  EXPECT_EQ(displays->setTransferByTable(sdrId, 3, curve, curve, curve), kDisplaySuccess);
  const auto ramp = server_->redRamp(sdr);
  // The first entry is 0 because -0.5 is clamped up, and the last is 65535 from the entry 1.0.
  EXPECT_EQ(ramp.front(), 0);
  EXPECT_EQ(ramp.back(), 65535);
  // For a ramp of 256 entries quarter is 127, just below the middle entry at 127.5; for an odd
  // size it lands on the middle entry itself.
  const int quarter = (size - 1) / 2;  // just below the middle entry
  // Interpolation runs between the raw entries -0.5 and 0.25 before clamping: with t = 2 * quarter
  // / (size - 1) the value is -0.5 + 0.75 * t. For 256 entries t = 254/255, giving about 0.24706,
  // or about 16191 of 65535; the tolerance of 1 covers rounding.
  const double expected = 0.25 - 0.75 * (1.0 - 2.0 * quarter / (size - 1));
  EXPECT_NEAR(ramp[static_cast<std::size_t>(quarter)], expected * 65535, 1.0);

  // An id no screen has and a one-entry table are both refused.
  EXPECT_EQ(displays->setTransferByTable(12345, 2, kBoost, kBoost, kBoost),
            kDisplayIllegalArgument);
  EXPECT_EQ(displays->setTransferByTable(xdrId, 1, kBoost, kBoost, kBoost),
            kDisplayIllegalArgument);

  // Restoring puts back every output's calibration ramp and removes the saved file.
  displays->restoreColorSyncSettings();
  EXPECT_EQ(server_->redRamp(xdr), calibration(xdr));
  EXPECT_EQ(server_->redRamp(sdr), calibration(sdr));
  EXPECT_FALSE(std::filesystem::exists(displays->savedRampsFile()));

  // Boosting again after a restore saves the same originals again.
  EXPECT_EQ(displays->setTransferByTable(xdrId, 2, kBoost, kBoost, kBoost), kDisplaySuccess);
  // The file comes back, so an earlier restore does not stop a later boost from saving the
  // originals again.
  EXPECT_TRUE(std::filesystem::exists(displays->savedRampsFile()));
  displays->restoreColorSyncSettings();
  EXPECT_EQ(server_->redRamp(xdr), calibration(xdr));
}

TEST_F(DisplayServicesRandrTest, ScreenChangesPostTheNotificationOnTheMainQueue) {
  auto displays = open();
  ASSERT_TRUE(displays);
  // The backend posts to this center; the observer checks that every post arrives on the main
  // thread with the sender passed below.
  auto center = std::make_shared<NotificationCenter>();
  int sender = 0;
  int posts = 0;
  bool onMainThread = true;
  center->addObserver(kApplicationDidChangeScreenParametersNotification, nullptr, nullptr,
                      [&](const Notification& n) {
                        onMainThread = onMainThread && RunLoop::main().isMainThread();
                        EXPECT_EQ(n.object, &sender);
                        ++posts;
                      });
  displays->setScreenParametersNotification(center, &sender);

  // A new monitor on the second output: its EDID changes.
  server_->setEdid(sdr, testsupport::makeEdid({"New Monitor", 9, 9, 128}));
  // The post arrives only while this thread serves the main loop in runUntil.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return posts > 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(onMainThread);
  EXPECT_EQ(displays->screens()[1].localizedName, "New Monitor");
  // The new EDID also gives the second screen a headroom of 8.0, seen without reopening the
  // backend.
  EXPECT_EQ(displays->screens()[1].maximumPotentialExtendedDynamicRangeColorComponentValue, 8.0);

  // Destroying the backend stops the watching thread.
  displays.reset();
}

TEST_F(DisplayServicesRandrTest, AKilledRunIsRepairedAtTheNextStart) {
  // The id comes from a backend that is dropped at once; the helper receives it on its command
  // line.
  const DisplayId xdrId = idOf(*open(), "Glow XDR");
  int input[2], output[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; only the dup2 copies become its stdin
  // and stdout.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // The helper gets the X display name, the state folder and the XDR id as its arguments.
  std::string path = GLOWMARK_DISPLAY_BOOST_HELPER;
  std::string display = server_->name(), folder = stateDir.path().string(),
              id = std::to_string(xdrId);
  char* argv[] = {path.data(), display.data(), folder.data(), id.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  char line[16] = {};
  pollfd pfd{output[0], POLLIN, 0};
  // The helper has up to 30 s to report "boosted\n" on its stdout.
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1) << "the helper did not boost in time";
  EXPECT_GT(::read(output[0], line, sizeof line - 1), 0);
  EXPECT_STREQ(line, "boosted\n");
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(input[1]);
  ::close(output[0]);

  // X keeps the boosted ramp of a client that is gone; the saved originals are still there.
  const int size = server_->rampSize(xdr);
  EXPECT_EQ(server_->redRamp(xdr), linearRamp(size, 1.6));
  RandrDiagnostics diagnostics;
  // Opening again finds the saved file, applies the originals, deletes the file and logs the
  // repair.
  auto displays = open();
  ASSERT_TRUE(displays);
  EXPECT_EQ(server_->redRamp(xdr), calibration(xdr));
  EXPECT_FALSE(std::filesystem::exists(displays->savedRampsFile()));
  EXPECT_TRUE(diagnostics.contains("restored the gamma ramp of output " + xdr.name));
  displays.reset();

  // A damaged file is moved aside, never trusted.
  const auto file = stateDir.path() / ("gamma-ramps-" + server_->name() + ".json");
  ASSERT_TRUE(writeFileAtomically(file, "{\"ramps\": [{\"screen\": 0"));
  EXPECT_TRUE(open());
  EXPECT_TRUE(diagnostics.contains("are damaged"));
  // The damaged file is gone from its place, and the ramp, already calibrated by the repair above,
  // stays as it was.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(server_->redRamp(xdr), calibration(xdr));
}

TEST_F(DisplayServicesRandrTest, SavedRampsThatXCouldNotHaveGivenAreSetAsideUnapplied) {
  // A genuine file first: the one a boost writes, taken before the restore removes it.
  auto displays = open();
  ASSERT_TRUE(displays);
  // This is the same path the next open reads, so the cases below can put their own content there.
  const auto file = displays->savedRampsFile();
  ASSERT_EQ(displays->setTransferByTable(idOf(*displays, "Glow XDR"), 2, kBoost, kBoost, kBoost),
            kDisplaySuccess);
  // Read between the boost and the restore, since the restore removes the file.
  const auto genuineText = readFile(file);
  ASSERT_TRUE(genuineText);
  displays->restoreColorSyncSettings();
  displays.reset();
  const auto genuine = nlohmann::json::parse(*genuineText);
  ASSERT_EQ(genuine["ramps"].size(), 1u);
  const std::size_t size = genuine["ramps"][0]["red"].size();

  using Change = std::function<void(nlohmann::json&)>;
  auto rampValue = [](const nlohmann::json& value) {
    // Each case built this way replaces the second red entry of the first ramp with value.
    return [value](nlohmann::json& d) { d["ramps"][0]["red"][1] = value; };
  };
  // In the cases below, 4294967297 is 2^32 + 1, which would read as 1 if cut to 32 bits; it must
  // still be refused like any value above 65535.
  struct Case {
    const char* what;
    Change change;
    const char* reason;
  } cases[] = {
      {"unchanged", [](nlohmann::json&) {}, nullptr},
      {"a value of 65536", rampValue(65536), "not an integer from 0 to 65535"},
      {"a value of 2^32 + 1", rampValue(4294967297ull), "not an integer from 0 to 65535"},
      {"a negative value", rampValue(-1), "not an integer from 0 to 65535"},
      {"a fractional value", rampValue(100.5), "not an integer from 0 to 65535"},
      {"a value as text", rampValue("100"), "not an integer from 0 to 65535"},
      {"an all-zero ramp",
       [size](nlohmann::json& d) {
         // All three channels stay the same length, so only the flatness rule can reject this
         // file.
         for (const char* channel : {"red", "green", "blue"})
           d["ramps"][0][channel] = std::vector<int>(size, 0);
       },
       "is flat"},
      {"a short channel", [](nlohmann::json& d) { d["ramps"][0]["blue"].erase(0); },
       "differ in length"},
      {"screen 2^40", [](nlohmann::json& d) { d["ramps"][0]["screen"] = 1ull << 40; },
       "screen 1099511627776 is not one of this display's"},
      {"screen 1", [](nlohmann::json& d) { d["ramps"][0]["screen"] = 1; },
       "screen 1 is not one of this display's"},
      {"a CRTC beyond 29 bits",
       [](nlohmann::json& d) {
         // Adding 2^32 keeps the low 32 bits equal to the real CRTC, so only a check on the full
         // value catches it.
         d["ramps"][0]["crtc"] = (1ull << 32) + d["ramps"][0]["crtc"].get<std::uint64_t>();
       },
       "is no resource id"},
      {"another display", [](nlohmann::json& d) { d["display"] = ":97"; },
       "written for the display :97"},
      {"no display", [](nlohmann::json& d) { d.erase("display"); }, "no \"display\" name"},
  };
  // Boosted ramps stand in for what a damaged file must not replace.
  const auto marker = linearRamp(server_->rampSize(xdr), 1.6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy of the genuine document.
    auto document = genuine;
    c.change(document);
    ASSERT_TRUE(writeFileAtomically(file, document.dump()));
    // The marker is set just before open, so a file that gets applied replaces it with the
    // calibration ramp.
    server_->setRamp(xdr, marker);
    RandrDiagnostics diagnostics;
    ASSERT_TRUE(open());
    // Whatever the file held, open removes it from its place.
    EXPECT_FALSE(std::filesystem::exists(file));
    std::vector<std::filesystem::path> aside;
    // At most the set-aside copy, named with ".damaged-", may remain in the state directory.
    for (const auto& entry : std::filesystem::directory_iterator(stateDir.path()))
      aside.push_back(entry.path());
    if (!c.reason) {
      EXPECT_EQ(server_->redRamp(xdr), calibration(xdr)) << "the genuine file is applied";
      EXPECT_TRUE(aside.empty());
      continue;
    }
    EXPECT_EQ(server_->redRamp(xdr), marker) << "a damaged file is applied";
    EXPECT_TRUE(diagnostics.contains("are damaged (")) << "no message";
    EXPECT_TRUE(diagnostics.contains(c.reason));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(aside[0].filename().string().find(".damaged-"), std::string::npos);
    // Removing the copy keeps the count of set-aside files at one for the next case.
    std::filesystem::remove(aside[0]);
  }
}

TEST(DisplayServicesRandrOpenTest, WaylandAndMissingDisplaysAreRefusedWithAReason) {
  std::string why;
  // A non-empty third field is refused with a reason that names Wayland.
  EXPECT_FALSE(RandrDisplayServices::open({":0", "/nonexistent", "wayland-0"}, &why));
  EXPECT_NE(why.find("Wayland"), std::string::npos) << why;
  // A display that cannot be opened is refused with a reason of its own.
  EXPECT_FALSE(RandrDisplayServices::open({"/nonexistent/socket:99", "/nonexistent", ""}, &why));
  EXPECT_NE(why.find("cannot open the X display"), std::string::npos) << why;
}

}  // namespace
}  // namespace platform
