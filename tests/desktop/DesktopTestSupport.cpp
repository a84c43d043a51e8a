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
