#include "desktop/DesktopTestSupport.h"

#include "platform/desktop/DesktopSession.h"

namespace desktoptest {

bool startGtk(std::string* why) {
  static std::string problem;
  static const bool started = [] {
    if (!HeadlessDesktop::get().display(&problem)) return false;
    // No accessibility bus and no desktop settings daemon in a test.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    return platform::startDesktopSession(&problem);
  }();
  *why = problem;
  return started;
}

BusPeer* sharedBusPeer(std::string* why) {
  static std::unique_ptr<BusPeer> peer;
  if (!peer) {
    const std::string* address = HeadlessDesktop::get().busAddress(why);
    if (!address) return nullptr;
    peer = BusPeer::connect(*address, why);
  }
  return peer.get();
}

FakeTrayHost* sharedTrayHost(std::string* why) {
  static std::unique_ptr<FakeTrayHost> host;
  if (!host) {
    BusPeer* peer = sharedBusPeer(why);
    if (!peer) return nullptr;
    host = FakeTrayHost::start(*peer, why);
  }
  return host.get();
}

namespace {

// Stops the headless servers once every test has run.
class HeadlessDesktopEnvironment : public testing::Environment {
 public:
  void TearDown() override { HeadlessDesktop::get().stop(); }
};

const testing::Environment* const kHeadlessDesktopEnvironment =
    testing::AddGlobalTestEnvironment(new HeadlessDesktopEnvironment);

}  // namespace
}  // namespace desktoptest

// In the sanitizer build: whole allocation stacks, so that the leak suppressions for GTK's and
// fontconfig's own allocations (tests/lsan.supp) can see the library functions, which are built
// without frame pointers. Settings given in ASAN_OPTIONS still win.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
