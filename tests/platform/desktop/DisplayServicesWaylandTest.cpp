// The Wayland display services against a small fake compositor (libwayland-server on a thread of
// its own, its socket in a private XDG_RUNTIME_DIR) that offers outputs and gamma control, with a
// fixture sysfs tree for the connectors' EDIDs: outputs with their headroom, the ramps handed
// over, controls destroyed on switch-off and on quit, outputs that come and go, a refused
// control, and a compositor without gamma control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktop/DisplayServicesWayland.h"
#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Dispatch.h"
#include "support/EdidBuilder.h"
#include "support/PlatformScopes.h"
#include "support/TempHome.h"
#include "wlr-gamma-control-unstable-v1-server-protocol.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A compositor with outputs and (unless told otherwise) the gamma-control manager. Every
// request is handled on its own thread; the test reads what it recorded under its lock.
class FakeCompositor {
 public:
  // One output as offered and as recorded. The compositor owns each record through a unique_ptr,
  // so the pointer handed to wl_global_create and to wl_resource user data stays valid when the
  // map changes.
  struct Output {
    std::string name;
    Rect frame;
    bool gamma = true;  // false: the output has no gamma ramps (controls fail)
    // Entries per channel. setGamma reads three channels of this many 16-bit values, so 256 means
    // 1536 bytes.
    std::uint32_t gammaSize = 256;
    // Recorded.
    wl_global* global = nullptr;
    // Set while a granted control lives. getGammaControl refuses a second control for the same
    // output until controlDestroyed clears it.
    bool controlActive = false;
    int ramps = 0;  // set_gamma requests received
    // Granted controls whose resource was destroyed, whether by a destroy request or by the client
    // going away.
    int destroyed = 0;
    // All three channels one after another from the latest set_gamma. Empty when the file held
    // fewer bytes than expected.
    std::vector<std::uint16_t> lastRamps;
  };

  // Sets self_ before anything else so the static callbacks can reach this compositor. Then it
  // creates the display and its socket under XDG_RUNTIME_DIR, the gamma-control manager global
  // when asked for, and an eventfd the loop watches for commands. Last it starts the thread that
  // dispatches and flushes clients until stopping_ is set.
  FakeCompositor(const std::string& socket, bool offerGamma) {
    self_ = this;
    display_ = wl_display_create();
    if (wl_display_add_socket(display_, socket.c_str()) != 0)
      throw std::runtime_error("no socket for the fake compositor");
    if (offerGamma) {
      wl_global_create(display_, &zwlr_gamma_control_manager_v1_interface, 1, this,
                       bindGammaManager);
    }
    // Non-blocking so onWake's read never stalls the loop. Each write adds to its counter and
    // makes it readable.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeSource_ = wl_event_loop_add_fd(wl_display_get_event_loop(display_), wake_,
                                       WL_EVENT_READABLE, onWake, this);
    // Dispatch blocks with no timeout, so stopping_ is only seen after some event. That is why the
    // destructor sets it through onThread, whose eventfd write makes dispatch return.
    thread_ = std::thread([this] {
      while (!stopping_) {
        wl_event_loop_dispatch(wl_display_get_event_loop(display_), -1);
        // Events queued by request handlers would otherwise sit until the next wake-up.
        wl_display_flush_clients(display_);
      }
    });
  }
  // The thread is stopped and joined first, so no callback runs while the display is torn down.
  // Clients are destroyed before the display so their resources' destroy callbacks still find
  // self_ and mutex_ alive.
  ~FakeCompositor() {
    onThread([this] { stopping_ = true; });
    thread_.join();
    wl_event_source_remove(wakeSource_);
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    ::close(wake_);
  }

  // Runs on the compositor's thread, where all libwayland-server objects are touched, and returns
  // once the global exists. The lock covers only the map, the part the test reads.
  void addOutput(Output output) {
    onThread([this, output]() mutable {
      auto record = std::make_unique<Output>(std::move(output));
      record->global =
          wl_global_create(display_, &wl_output_interface, 4, record.get(), bindOutput);
      std::lock_guard lock(mutex_);
      outputs_[record->name] = std::move(record);
    });
  }
  // The record moves to removed_ rather than being freed: wl_output resources already bound keep
  // it as user data. With global nulled, getGammaControl refuses controls for it.
  void removeOutput(const std::string& name) {
    onThread([this, name] {
      std::lock_guard lock(mutex_);
      auto& output = *outputs_.at(name);
      wl_global_destroy(output.global);
      output.global = nullptr;
      removed_.push_back(std::move(outputs_.at(name)));
      outputs_.erase(name);
    });
  }
  // A copy of what one output recorded.
  Output output(const std::string& name) {
    std::lock_guard lock(mutex_);
    // at() throws for an unknown or removed name.
    return *outputs_.at(name);
  }
  // Waits until the recorded state satisfies the predicate.
  bool waitFor(const std::function<bool()>& predicate) {
    // Returns true as soon as the predicate holds, false after 5 seconds. The predicate is checked
    // once before waiting and again on every notify from recorded().
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      // The predicate usually calls output(), which takes mutex_ itself; holding it here would
      // deadlock.
      lock.unlock();
      const bool met = predicate();
      lock.lock();
      return met;
    });
  }

 private:
  // Runs the work on the compositor's thread and waits for it.
  void onThread(std::function<void()> work) {
    // done lives on this stack frame. It outlives the queued command because this call waits until
    // the command sets it.
    std::unique_lock lock(commandMutex_);
    bool done = false;
    commands_.push_back([&, work = std::move(work)] {
      work();
      std::lock_guard doneLock(commandMutex_);
      done = true;
      commandDone_.notify_all();
    });
    // Adding 1 to the eventfd makes it readable and wakes wl_event_loop_dispatch on the
    // compositor's thread.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    // Waiting releases commandMutex_, so onWake can take it to swap out the queue.
    commandDone_.wait(lock, [&] { return done; });
  }
  static int onWake(int fd, std::uint32_t, void* data) {
    auto* self = static_cast<FakeCompositor*>(data);
    std::uint64_t count = 0;
    // Reading resets the counter to zero so the fd stops being readable. Several writes coalesce
    // into one wake that runs every queued command.
    [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard lock(self->commandMutex_);
      // Commands run outside the lock because each wrapper takes commandMutex_ to set done.
      // Commands queued meanwhile wait for the next wake.
      commands.swap(self->commands_);
    }
    for (auto& command : commands)
      command();
    return 0;
  }
  // Wakes waitFor so it re-checks its predicate.
  void recorded() { changed_.notify_all(); }

  // Sends what a client reads on bind: geometry with the frame's position and a 600x340 mm panel,
  // the current mode at the frame's size and 60000 mHz, the name for version 4 clients, then done.
  // The Output record is the user data, so getGammaControl can find it from the wl_output
  // resource.
  static void bindOutput(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* output = static_cast<Output*>(data);
    wl_resource* resource = wl_resource_create(client, &wl_output_interface, version, id);
    // The one wl_output request handled, release, destroys the resource.
    static const struct wl_output_interface kImplementation = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    wl_resource_set_implementation(resource, &kImplementation, output, nullptr);
    wl_output_send_geometry(resource, static_cast<std::int32_t>(output->frame.x),
                            static_cast<std::int32_t>(output->frame.y), 600, 340,
                            WL_OUTPUT_SUBPIXEL_UNKNOWN, "Fake", "Panel",
                            WL_OUTPUT_TRANSFORM_NORMAL);
    wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT,
                        static_cast<std::int32_t>(output->frame.width),
                        static_cast<std::int32_t>(output->frame.height), 60000);
    if (version >= WL_OUTPUT_NAME_SINCE_VERSION)
      wl_output_send_name(resource, output->name.c_str());
    wl_output_send_done(resource);
  }

  static void bindGammaManager(wl_client* client, void* data, std::uint32_t version,
                               std::uint32_t id) {
    wl_resource* resource =
        wl_resource_create(client, &zwlr_gamma_control_manager_v1_interface, version, id);
    static const struct zwlr_gamma_control_manager_v1_interface kImplementation = {
        getGammaControl, [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    // The manager resource carries the FakeCompositor given to wl_global_create, which
    // getGammaControl reads back.
    wl_resource_set_implementation(resource, &kImplementation, data, nullptr);
  }

  static void getGammaControl(wl_client* client, wl_resource* manager, std::uint32_t id,
                              wl_resource* outputResource) {
    auto* self = static_cast<FakeCompositor*>(wl_resource_get_user_data(manager));
    auto* output = static_cast<Output*>(wl_resource_get_user_data(outputResource));
    // The control object is created even when refused, since the client already holds its id. A
    // refused control gets no user data and no destroy callback, so setGamma ignores it and it is
    // never counted as destroyed.
    wl_resource* control = wl_resource_create(client, &zwlr_gamma_control_v1_interface,
                                              wl_resource_get_version(manager), id);
    static const struct zwlr_gamma_control_v1_interface kImplementation = {
        setGamma, [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    std::lock_guard lock(self->mutex_);
    // Granted only while the output still has its global, has ramps, and has no other live
    // control. For example, after removeOutput the global is null, so the request is refused.
    const bool granted = output && output->global && output->gamma && !output->controlActive;
    wl_resource_set_implementation(control, &kImplementation, granted ? output : nullptr,
                                   granted ? controlDestroyed : nullptr);
    if (!granted) {
      zwlr_gamma_control_v1_send_failed(control);
      return;
    }
    output->controlActive = true;
    // Tells the client how many entries per channel its ramp file must hold.
    zwlr_gamma_control_v1_send_gamma_size(control, output->gammaSize);
  }

  // A ramp is counted even when the file was short, in which case lastRamps is left empty. The fd
  // is closed in every case, refused controls included.
  static void setGamma(wl_client*, wl_resource* control, std::int32_t fd) {
    auto* output = static_cast<Output*>(wl_resource_get_user_data(control));
    if (output) {
      std::vector<std::uint16_t> ramps(static_cast<std::size_t>(output->gammaSize) * 3);
      const auto bytes = ramps.size() * sizeof(std::uint16_t);
      const bool complete = ::pread(fd, ramps.data(), bytes, 0) == static_cast<ssize_t>(bytes);
      std::lock_guard lock(self_->mutex_);
      ++output->ramps;
      output->lastRamps = complete ? ramps : std::vector<std::uint16_t>{};
    }
    ::close(fd);
    if (self_) self_->recorded();
  }

  // Only granted controls carry this callback. Clearing controlActive lets a later request for the
  // same output be granted again.
  static void controlDestroyed(wl_resource* control) {
    auto* output = static_cast<Output*>(wl_resource_get_user_data(control));
    if (!output) return;
    {
      std::lock_guard lock(self_->mutex_);
      output->controlActive = false;
      ++output->destroyed;
    }
    self_->recorded();
  }

  // The one compositor of a test, for the static callbacks that see only an output.
  static inline FakeCompositor* self_ = nullptr;

  wl_display* display_ = nullptr;
  int wake_ = -1;
  wl_event_source* wakeSource_ = nullptr;
  std::thread thread_;
  bool stopping_ = false;  // touched on the compositor's thread only
  // Guards commands_ and each command's done flag, apart from mutex_, so queuing work never waits
  // on the test reading records.
  std::mutex commandMutex_;
  std::condition_variable commandDone_;
  std::vector<std::function<void()>> commands_;
  // Guards the Output records and both containers that the callbacks and the test share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Output>> outputs_;
  // Removed outputs stay alive here until the compositor is destroyed, because resources bound
  // earlier still point at them.
  std::vector<std::unique_ptr<Output>> removed_;
};

// Recorded fields start at zero and gammaSize at 256.
FakeCompositor::Output fakeOutput(std::string name, Rect frame, bool gamma = true) {
  FakeCompositor::Output output;
  output.name = std::move(name);
  output.frame = frame;
  output.gamma = gamma;
  return output;
}

// A boost that saturates above 1/1.6, as the application's table does.
std::vector<float> boostTable() {
  std::vector<float> table(256);
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = std::min(1.0f, 1.6f * static_cast<float>(i) / 255.0f);
  return table;
}

class DisplayServicesWaylandTest : public testing::Test {
 protected:
  // XDG_RUNTIME_DIR points at the temporary folder, so the fake's socket and the services'
  // connection meet there and no real compositor is reached. The drm folder exists even in tests
  // that add no connector.
  void SetUp() override {
    runtime_ = std::make_unique<testsupport::ScopedEnv>("XDG_RUNTIME_DIR", dir_.path().string());
    std::filesystem::create_directories(drm_);
  }
  void startCompositor(bool offerGamma = true) {
    // The socket name must match the displayName that open() passes.
    compositor_ = std::make_unique<FakeCompositor>("glowmark-test-0", offerGamma);
  }
  // The kernel's connector folder, with an EDID.
  void connector(const std::string& name, const std::vector<std::uint8_t>& edid) {
    // One folder per connector, named after the output. Services pair an EDID with its output
    // through this name; eDP-9 has no folder and keeps its own name.
    const auto folder = drm_ / ("card0-" + name);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "edid", std::ios::binary)
        .write(reinterpret_cast<const char*>(edid.data()),
               static_cast<std::streamsize>(edid.size()));
  }
  // Returns null when the connection fails, with the reason in why when given.
  std::shared_ptr<WaylandDisplayServices> open(std::string* why = nullptr) {
    WaylandDisplayOptions options;
    options.displayName = "glowmark-test-0";
    options.drmDirectory = drm_;
    return WaylandDisplayServices::open(options, why);
  }
  static const Screen* named(const std::vector<Screen>& screens, const std::string& name) {
    for (const auto& screen : screens) {
      if (screen.localizedName == name) return &screen;
    }
    return nullptr;
  }
  // The display id is the screen's number entry in its device description.
  static DisplayId idOf(const Screen& screen) {
    return static_cast<DisplayId>(
        screen.deviceDescription.at(kScreenNumberKey).asInteger().value());
  }

  testsupport::TempDir dir_;
  // Initialised from dir_, which works because dir_ is declared first.
  std::filesystem::path drm_ = dir_.path() / "drm";
  std::unique_ptr<testsupport::ScopedEnv> runtime_;
  std::unique_ptr<FakeCompositor> compositor_;
};

TEST_F(DisplayServicesWaylandTest,
       OutputsAreScreensWithTheirEdidHeadroomAndTheBoostReachesTheRamp) {
  startCompositor();
  // The last field is the luminance code 160, giving 50 * 2^(160/32) = 1600 cd/m2 and so a
  // headroom of 16. No code at all, as for Plain SDR, gives 1.0.
  connector("DP-1", testsupport::makeEdid({"Glow XDR", 0x0016, 1600, 160}));
  connector("HDMI-A-1", testsupport::makeEdid({"Plain SDR", 0x0042, 7, std::nullopt}));
  compositor_->addOutput(fakeOutput("DP-1", {0, 0, 3456, 2234}));
  compositor_->addOutput(fakeOutput("HDMI-A-1", {3456, 0, 1920, 1080}));
  compositor_->addOutput(fakeOutput("eDP-9", {0, 2234, 800, 600}));  // no EDID in sysfs
  auto displays = open();
  ASSERT_TRUE(displays);

  const auto screens = displays->screens();
  ASSERT_EQ(screens.size(), 3u);
  struct Case {
    const char* name;
    double headroom;
    Rect frame;
  } cases[] = {
      {"Glow XDR", 16.0, {0, 0, 3456, 2234}},
      {"Plain SDR", 1.0, {3456, 0, 1920, 1080}},
      {"eDP-9", 1.0, {0, 2234, 800, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* screen = named(screens, c.name);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->maximumPotentialExtendedDynamicRangeColorComponentValue, c.headroom);
    EXPECT_EQ(screen->frame.width, c.frame.width);
    EXPECT_EQ(screen->frame.x, c.frame.x);
  }
  // The ids stay the same for the same monitors in a second connection.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(idOf(*named(again->screens(), "Glow XDR")), idOf(*named(screens, "Glow XDR")));
  again.reset();

  // The boost, interpolated into the output's 256 entries and clamped at the top.
  const auto table = boostTable();
  const DisplayId xdr = idOf(*named(screens, "Glow XDR"));
  ASSERT_EQ(displays->setTransferByTable(xdr, 256, table.data(), table.data(), table.data()),
            kDisplaySuccess);
  // setTransferByTable returns before the compositor has read the file, so the test waits for the
  // first set_gamma.
  ASSERT_TRUE(compositor_->waitFor([&] { return compositor_->output("DP-1").ramps == 1; }));
  const auto ramps = compositor_->output("DP-1").lastRamps;
  // Three channels of the output's 256 entries each.
  ASSERT_EQ(ramps.size(), 3u * 256);
  for (std::size_t channel = 0; channel < 3; ++channel) {
    EXPECT_EQ(ramps[channel * 256 + 0], 0);
    // Entry 100 is 160/255 of full scale. Since 65535 = 255 * 257, that is 160 * 257 = 41120.
    EXPECT_EQ(ramps[channel * 256 + 100], std::lround(1.6 * 100 / 255 * 65535));
    // Entry 255 was clamped to 1.0 in the table, so it is full scale.
    EXPECT_EQ(ramps[channel * 256 + 255], 65535);
  }
  // An unknown display and a table too small are refused.
  EXPECT_EQ(displays->setTransferByTable(12345, 256, table.data(), table.data(), table.data()),
            kDisplayIllegalArgument);
  // A table with one entry is too small to interpolate from.
  EXPECT_EQ(displays->setTransferByTable(xdr, 1, table.data(), table.data(), table.data()),
            kDisplayIllegalArgument);
}

TEST_F(DisplayServicesWaylandTest, SwitchingOffAndQuittingDestroyTheControl) {
  startCompositor();
  compositor_->addOutput(fakeOutput("DP-1", {0, 0, 1920, 1080}));
  auto displays = open();
  ASSERT_TRUE(displays);
  const DisplayId id = idOf(displays->screens().at(0));
  const auto table = boostTable();
  // Maps entry i to i / 255, the unboosted ramp.
  std::vector<float> identity(256);
  for (std::size_t i = 0; i < identity.size(); ++i)
    identity[i] = static_cast<float>(i) / 255.0f;

  // After each step: the ramps the compositor received, and the controls destroyed.
  struct Step {
    const char* name;
    std::function<void()> act;
    int ramps;
    int destroyed;
  } steps[] = {
      {"boost",
       [&] { displays->setTransferByTable(id, 256, table.data(), table.data(), table.data()); }, 1,
       0},
      {"restore (switch off)", [&] { displays->restoreColorSyncSettings(); }, 1, 1},
      {"boost again",
       [&] { displays->setTransferByTable(id, 256, table.data(), table.data(), table.data()); }, 2,
       1},
      {"identity table",
       [&] {
         // The identity table gives the control up: destroyed rises to 2 with no new ramps.
         displays->setTransferByTable(id, 256, identity.data(), identity.data(), identity.data());
       },
       2, 2},
      {"boost once more",
       [&] { displays->setTransferByTable(id, 256, table.data(), table.data(), table.data()); }, 3,
       2},
      {"quit", [&] { displays.reset(); }, 3, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // Requests reach the compositor asynchronously, so each step waits for both counts at once.
    EXPECT_TRUE(compositor_->waitFor([&] {
      const auto output = compositor_->output("DP-1");
      return output.ramps == step.ramps && output.destroyed == step.destroyed;
    })) << compositor_->output("DP-1").ramps
        << " ramps, " << compositor_->output("DP-1").destroyed << " destroyed";
  }
  // After quitting, no control remains on the output.
  EXPECT_FALSE(compositor_->output("DP-1").controlActive);
}

TEST_F(DisplayServicesWaylandTest, OutputsThatComeAndGoPostTheScreenChange) {
  startCompositor();
  compositor_->addOutput(fakeOutput("DP-1", {0, 0, 1920, 1080}));
  auto displays = open();
  ASSERT_TRUE(displays);
  auto center = std::make_shared<NotificationCenter>();
  int changes = 0;
  const auto token = center->addObserver(kApplicationDidChangeScreenParametersNotification, nullptr,
                                         nullptr, [&](const Notification&) { ++changes; });
  // Changes are posted to the centre with this fixture as the object.
  displays->setScreenParametersNotification(center, this);

  compositor_->addOutput(fakeOutput("DP-2", {1920, 0, 1920, 1080}));
  // Pumps the main run loop, where the services handle the new global and post the notification,
  // for up to 5 seconds.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return changes >= 1; }, 5s));
  EXPECT_EQ(displays->screens().size(), 2u);

  compositor_->removeOutput("DP-1");
  // Counted after the removal returns, so only a later notification satisfies the wait.
  const int before = changes;
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return changes > before; }, 5s));
  const auto screens = displays->screens();
  ASSERT_EQ(screens.size(), 1u);
  // DP-2 has no connector folder, so it keeps the output's name.
  EXPECT_EQ(screens[0].localizedName, "DP-2");
  // The remaining output still takes a table.
  const auto table = boostTable();
  EXPECT_EQ(
      displays->setTransferByTable(idOf(screens[0]), 256, table.data(), table.data(), table.data()),
      kDisplaySuccess);
  center->removeObserver(token);
}

TEST_F(DisplayServicesWaylandTest, ARefusedControlIsLoggedOnceAndItsScreenHasNoSwitch) {
  startCompositor();
  connector("DP-1", testsupport::makeEdid({"Glow XDR", 0x0016, 1600, 160}));
  // The output has no ramps, so the compositor answers the control request with failed.
  compositor_->addOutput(fakeOutput("DP-1", {0, 0, 1920, 1080}, /*gamma=*/false));
  // Capturing starts before open so any warning from the first request is seen.
  testsupport::DiagnosticCapture diagnostics;
  auto displays = open();
  ASSERT_TRUE(displays);
  const auto id = idOf(displays->screens().at(0));
  // Before any control is refused, the headroom comes from the EDID's luminance code 160.
  EXPECT_EQ(displays->screens().at(0).maximumPotentialExtendedDynamicRangeColorComponentValue,
            16.0);
  const auto table = boostTable();
  // Every attempt fails, yet the warning below is expected only once.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(displays->setTransferByTable(id, 256, table.data(), table.data(), table.data()),
              kDisplayFailure);
  // Once refused, the screen reports a headroom of 1.0 instead of its EDID's 16.
  EXPECT_EQ(displays->screens().at(0).maximumPotentialExtendedDynamicRangeColorComponentValue, 1.0);
  EXPECT_EQ(diagnostics.count(DiagnosticLevel::Warning, "refused gamma control of output DP-1"),
            1u);
}

TEST_F(DisplayServicesWaylandTest, ACompositorWithoutGammaControlOrNoneAtAllIsRefusedWithWhy) {
  std::string why;
  // No compositor has been started, so the runtime folder has no socket yet.
  EXPECT_FALSE(open(&why));
  EXPECT_NE(why.find("no Wayland compositor answers"), std::string::npos) << why;
  startCompositor(/*offerGamma=*/false);
  compositor_->addOutput(fakeOutput("DP-1", {0, 0, 1920, 1080}));
  // The reason is checked again for new text, now that a compositor answers without the gamma
  // manager global.
  EXPECT_FALSE(open(&why));
  EXPECT_NE(why.find("offers no gamma control (zwlr_gamma_control_manager_v1"), std::string::npos)
      << why;
}

// A real compositor: sway on its headless backend, when it is installed. sway refuses to start as
// root, so as root it runs as "nobody" (with setpriv), in a runtime folder of its own. Its one
// headless output has no gamma ramps: the output is found, and the refusal is logged once, with
// no crash.
TEST_F(DisplayServicesWaylandTest, SwayHeadlessOutputIsFoundAndItsMissingGammaIsReported) {
  // Path of the first executable of that name among three fixed folders, or empty when there is
  // none.
  const auto which = [](const char* program) {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      const auto path = std::filesystem::path(folder) / program;
      if (::access(path.c_str(), X_OK) == 0) return path.string();
    }
    return std::string();
  };
  const std::string sway = which("sway");
  if (sway.empty()) GTEST_SKIP() << "sway is not installed";
  const bool root = ::geteuid() == 0;
  const std::string setpriv = which("setpriv");
  passwd* nobody = ::getpwnam("nobody");
  // As root, sway can only be run through setpriv as nobody, so the test is skipped without them.
  if (root && (setpriv.empty() || !nobody))
    GTEST_SKIP() << "running as root without setpriv or a \"nobody\" user";

  // The runtime folder and the configuration, readable by the user sway runs as.
  const auto runtime = dir_.path() / "sway-runtime";
  std::filesystem::create_directories(runtime);
  const auto config = dir_.path() / "sway.config";
  // Sets every output's mode to 1280x720.
  std::ofstream(config) << "output * mode 1280x720\n";
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(config.c_str(), 0644);
  // As root, the runtime folder belongs to nobody and stays 0700. The earlier 0755 on the
  // temporary folder lets nobody reach the configuration.
  if (root) {
    ASSERT_EQ(::chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  ::chmod(runtime.c_str(), 0700);

  // Told when the compositor's socket appears.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, runtime.c_str(), IN_CREATE), 0);

  std::vector<std::string> arguments;
  // setpriv switches to nobody's user and group and drops supplementary groups before running
  // sway.
  if (root) {
    arguments = {setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                 "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
  }
  arguments.insert(arguments.end(), {sway, "-c", config.string()});
  // The environment is replaced entirely: headless backend with one output, no input devices,
  // software renderer.
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",    "HOME=" + runtime.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
      "WLR_BACKENDS=headless", "WLR_HEADLESS_OUTPUTS=1",   "WLR_LIBINPUT_NO_DEVICES=1",
      "WLR_RENDERER=pixman"};
  auto argv = testsupport::cStringArray(arguments);
  auto envp = testsupport::cStringArray(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing from sway reaches the test's output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // Kills and reaps sway on every way out of the test, including failed assertions and skips from
  // here on.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  std::string socket;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls one second at a time so the 20-second deadline is checked even when nothing arrives.
  while (socket.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    // Events vary in length: a header followed by len bytes of name.
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len ? event->name : "";
      // The socket is named wayland-something without a dot; names with a dot, such as the lock
      // file beside it, are skipped.
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket = name;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  if (socket.empty()) GTEST_SKIP() << "sway did not start its headless backend here";

  // Points XDG_RUNTIME_DIR at sway's folder so the socket name resolves there.
  testsupport::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.string());
  testsupport::DiagnosticCapture diagnostics;
  WaylandDisplayOptions options;
  options.displayName = socket;
  // The drm folder is empty, so the headless output gets no EDID.
  options.drmDirectory = drm_;
  std::string why;
  auto displays = WaylandDisplayServices::open(options, &why);
  ASSERT_TRUE(displays) << why;
  const auto screens = displays->screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].localizedName.rfind("HEADLESS-", 0), 0u) << screens[0].localizedName;
  const auto table = boostTable();
  // Two attempts, but the refusal is expected in the diagnostics only once.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(displays->setTransferByTable(idOf(screens[0]), 256, table.data(), table.data(),
                                           table.data()),
              kDisplayFailure);
  }
  EXPECT_EQ(
      diagnostics.count(DiagnosticLevel::Warning, "refused gamma control of output HEADLESS-"), 1u);
}

}  // namespace
}  // namespace platform
