/*
 * Tests the XDG autostart login item. Registering writes a desktop entry named after the
 * identifier in the config home's autostart folder, unregistering removes it, and both may repeat
 * without error. desktopEntry quotes and escapes the executable's path and refuses a line break,
 * and a config home that is a file fails with the system's message and one error diagnostic.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/desktop/LoginItemService.h"
#include "platform/desktop/LoginItemServiceXdgAutostart.h"
#include "platform/runtime/Diagnostics.h"
#include "platform/system/Paths.h"
#include "support/TempHome.h"

namespace platform {
namespace {

TEST(LoginItemServiceTest, RegisteringWritesAnAutostartEntryAndUnregisteringRemovesIt) {
  XdgAutostartLoginItemService service("com.glowmark.Test", "Glowmark",
                                       "/opt/My Apps/Glowmark.app/Contents/MacOS/glowmark");
  EXPECT_EQ(service.entryPath(), xdgConfigHome() / "autostart/com.glowmark.Test.desktop");
  EXPECT_FALSE(service.isRegistered());

  std::string error;
  ASSERT_TRUE(service.registerAndReturnError(&error)) << error;
  EXPECT_TRUE(service.isRegistered());
  const auto entry = readFile(service.entryPath());
  ASSERT_TRUE(entry);
  // The entry begins with these three lines.
  EXPECT_NE(entry->find("[Desktop Entry]\nType=Application\nName=Glowmark\n"), std::string::npos);
  EXPECT_NE(entry->find("\nExec=\"/opt/My Apps/Glowmark.app/Contents/MacOS/glowmark\"\n"),
            std::string::npos);
  EXPECT_TRUE(service.registerAndReturnError(&error)) << "registering again is harmless";

  EXPECT_TRUE(service.unregisterAndReturnError(&error)) << error;
  EXPECT_FALSE(service.isRegistered());
  EXPECT_TRUE(service.unregisterAndReturnError(&error)) << "there is nothing left to remove";
}

TEST(LoginItemServiceTest, ExecLinesQuoteAndEscapeThePath) {
  struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/glowmark", "Exec=\"/usr/bin/glowmark\"\n"},
      {"/a b/$x`y\"z", "Exec=\"/a b/\\\\$x\\\\`y\\\\\"z\"\n"},
      {"/back\\slash", "Exec=\"/back\\\\\\\\slash\"\n"},
      {"/100%/g", "Exec=\"/100%%/g\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = XdgAutostartLoginItemService::desktopEntry("G", c.path);
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find(c.exec), std::string::npos) << *entry;
  }
  // A line break in the path cannot be written into the entry, so no entry is made.
  EXPECT_FALSE(XdgAutostartLoginItemService::desktopEntry("G", "/line\nbreak"));
}

TEST(LoginItemServiceTest, AFolderThatCannotBeWrittenRefusesTheRegistration) {
  testsupport::TempDir dir;
  // A regular file, where the config home should be a folder.
  std::ofstream(dir.path() / "not-a-folder") << "x";
  const std::string saved = ::getenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "not-a-folder").c_str(), 1);
  int errors = 0;
  // Counts error diagnostics only; the previous sink is put back at the end.
  auto previous = setDiagnosticSink([&](DiagnosticLevel level, std::string_view) {
    if (level == DiagnosticLevel::Error) ++errors;
  });
  XdgAutostartLoginItemService service("com.glowmark.Test", "Glowmark", "/usr/bin/glowmark");
  std::string error;
  EXPECT_FALSE(service.registerAndReturnError(&error));
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
  EXPECT_EQ(errors, 1);
  setDiagnosticSink(std::move(previous));
  ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace platform
