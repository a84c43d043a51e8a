/*
 * Tests the process information layer. It covers kernel release parsing, a LinuxProcessInfo built
 * from a fixed KernelIdentity, and the same class reading proc and sys trees written under a
 * temporary folder. It also runs the real backend against this test process and exercises the
 * simulated backend's settable facts. LinuxProcessInfo takes its proc and sys roots as constructor
 * arguments, so fixture tests write files with writeFileAtomically and then call the ordinary
 * accessors. The last test checks that ProcessInfo::resetShared brings back a backend describing
 * the real process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/system/Paths.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/ProcessInfoLinux.h"
#include "platform/system/ProcessInfoSimulated.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using platform::KernelIdentity;
using platform::LinuxProcessInfo;
using platform::OperatingSystemVersion;
using platform::ProcessInfo;
using platform::RunningProcess;
using platform::SimulatedProcessInfo;
using Strings = std::vector<std::string>;

// Fixture trees start empty, so the parent folders are created before each write.
void writeProcFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::writeFileAtomically(path, content, 0644));
}

// Up to three leading dot-separated numbers are read, and parsing stops at the first non-digit. So
// "6.18.44-fc-v1607" gives 6.18.44, "4.19.0.1.2" gives 4.19.0, "3.2-rc1" gives 3.2.0, and missing
// parts are zero. A release that does not start with a digit, or whose number does not fit, gives
// 0.0.0.
TEST(ProcessInfoTest, ParsesKernelReleases) {
  struct Case {
    const char* release;
    OperatingSystemVersion expected;
  } cases[] = {
      {"6.1.0-18-amd64", {6, 1, 0}},
      {"5.10", {5, 10, 0}},
      {"6.8.12", {6, 8, 12}},
      {"6.18.44-fc-v1607", {6, 18, 44}},
      {"4.19.0.1.2", {4, 19, 0}},
      {"3.2-rc1", {3, 2, 0}},
      {"7", {7, 0, 0}},
      {"2.6.32.", {2, 6, 32}},
      {"", {0, 0, 0}},
      {"unknown", {0, 0, 0}},
      {"-1.2", {0, 0, 0}},
      {"99999999999.1", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(ProcessInfo::parseOperatingSystemVersion(c.release), c.expected);
  }
}

// The version string joins the system name and release with a space. osBuild is the kernel version
// text without its trailing newline. Comparisons are ordered by major, then minor, then patch, so
// 5.99.99 is below 6.1.0 and 6.1.1 is above it.
TEST(ProcessInfoTest, KernelIdentityGivesVersionBuildAndComparisons) {
  LinuxProcessInfo info(
      "/nonexistent/proc", "/nonexistent/sys",
      KernelIdentity{"Linux", "6.1.0-18-amd64",
                     "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)\n", "buildhost"});
  EXPECT_EQ(info.operatingSystemVersion(), (OperatingSystemVersion{6, 1, 0}));
  EXPECT_EQ(info.operatingSystemVersionString(), "Linux 6.1.0-18-amd64");
  EXPECT_EQ(info.osBuild(), "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)");
  EXPECT_EQ(info.hostName(), "buildhost");
  EXPECT_TRUE(info.isOperatingSystemAtLeast({6, 1, 0}));
  EXPECT_TRUE(info.isOperatingSystemAtLeast({5, 99, 99}));
  EXPECT_FALSE(info.isOperatingSystemAtLeast({6, 1, 1}));
  EXPECT_FALSE(info.isOperatingSystemAtLeast({6, 2, 0}));

  // An empty identity gives "Unknown" for the build and 0.0.0 for the version, instead of failing.
  LinuxProcessInfo blank("/nonexistent/proc", "/nonexistent/sys", KernelIdentity{});
  EXPECT_EQ(blank.osBuild(), "Unknown");
  EXPECT_EQ(blank.operatingSystemVersion(), (OperatingSystemVersion{0, 0, 0}));
}

// With no files present, the accessors degrade rather than fail: debugger state unknown, model
// "Unknown", empty lists.
TEST(ProcessInfoTest, ReadsFixtureProcAndSysFolders) {
  testsupport::TempDir dir;
  const fs::path proc = dir.path() / "proc";
  const fs::path sys = dir.path() / "sys";
  const fs::path dmi = sys / "class" / "dmi" / "id";
  LinuxProcessInfo info(proc, sys);

  // Nothing there at all.
  EXPECT_EQ(info.isDebuggerAttached(), std::nullopt);
  EXPECT_EQ(info.modelIdentifier(), "Unknown");
  EXPECT_TRUE(info.runningProcesses().empty());
  EXPECT_TRUE(info.arguments().empty());

  // Only the TracerPid line matters: 0 means no debugger, any other number means one is attached,
  // and a missing or non-numeric value gives nullopt. A final line without a newline still counts.
  struct DebuggerCase {
    const char* status;
    std::optional<bool> attached;
  } debuggerCases[] = {
      {"Name:\tglowmark\nState:\tS (sleeping)\nTracerPid:\t0\nUid:\t0\n", false},
      {"Name:\tglowmark\nTracerPid:\t1234\nUid:\t0\n", true},
      {"Name:\tglowmark\nTracerPid:\t1234", true},  // last line without a newline
      {"Name:\tglowmark\nUid:\t0\n", std::nullopt},
      {"TracerPid:\tgarbage\n", std::nullopt},
  };
  for (const DebuggerCase& c : debuggerCases) {
    SCOPED_TRACE(c.status);
    writeProcFile(proc / "self" / "status", c.status);
    EXPECT_EQ(info.isDebuggerAttached(), c.attached);
  }

  // product_name wins after surrounding whitespace is trimmed. A blank or missing product falls
  // back to board_name, and when both are blank the model is "Unknown".
  struct ModelCase {
    std::optional<std::string> product, board;
    const char* expected;
  } modelCases[] = {
      {"  Precision 5570\n", "0ABC12\n", "Precision 5570"},
      {"\n", "0ABC12\n", "0ABC12"},
      {std::nullopt, " X570 AORUS \n", "X570 AORUS"},
      {"", "", "Unknown"},
  };
  for (const ModelCase& c : modelCases) {
    SCOPED_TRACE(c.expected);
    // The dmi folder is emptied each time, so a file from the previous case cannot decide this
    // one.
    fs::remove_all(dmi);
    fs::create_directories(dmi);
    if (c.product) writeProcFile(dmi / "product_name", *c.product);
    if (c.board) writeProcFile(dmi / "board_name", *c.board);
    EXPECT_EQ(info.modelIdentifier(), c.expected);
  }

  writeProcFile(proc / "self" / "comm", "glowmark\n");
  // cmdline holds NUL-terminated arguments. The explicit length keeps the embedded NULs that the
  // const char* constructor would stop at: 14 + 7 + 10 = 31 bytes for the three arguments.
  writeProcFile(proc / "self" / "cmdline", std::string("/opt/glowmark\0--flag\0two words\0", 31));
  EXPECT_EQ(info.processName(), "glowmark");
  EXPECT_EQ(info.arguments(), (Strings{"/opt/glowmark", "--flag", "two words"}));

  // Only numeric folders are processes, so self and sys are skipped. Pid 23 has an empty cmdline
  // and no exe link, giving no path and no arguments. Pid 31 is an empty folder and is left out
  // entirely.
  writeProcFile(proc / "17" / "comm", "worker\n");
  writeProcFile(proc / "17" / "cmdline", std::string("worker\0-v\0", 10));
  fs::create_symlink("/usr/bin/worker", proc / "17" / "exe");
  writeProcFile(proc / "23" / "comm", "kthread\n");  // no cmdline, no exe: a kernel thread
  writeProcFile(proc / "23" / "cmdline", "");
  fs::create_directories(proc / "31");  // ended while being read: nothing left in it
  fs::create_directories(proc / "sys");
  std::vector<RunningProcess> processes = info.runningProcesses();
  // Sorted by pid because the listing follows directory order, which is unspecified.
  std::sort(processes.begin(), processes.end(),
            [](const RunningProcess& a, const RunningProcess& b) { return a.pid < b.pid; });
  EXPECT_EQ(processes, (std::vector<RunningProcess>{
                           {17, "worker", "/usr/bin/worker", {"worker", "-v"}},
                           {23, "kthread", {}, {}},
                       }));
}

TEST(ProcessInfoTest, RealBackendDescribesThisProcess) {
  LinuxProcessInfo info;
  EXPECT_EQ(info.processIdentifier(), static_cast<int>(::getpid()));
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // The kernel's comm name holds at most 15 characters, so the executable's file name is cut to
  // match.
  EXPECT_EQ(info.processName(), exe.filename().string().substr(0, 15));
  ASSERT_FALSE(info.arguments().empty());
  EXPECT_EQ(fs::path(info.arguments()[0]).filename(), exe.filename());
  EXPECT_EQ(info.environmentValue("HOME"), std::string(::getenv("HOME")));
  EXPECT_EQ(info.environment().at("HOME"), std::string(::getenv("HOME")));
  EXPECT_EQ(info.environmentValue("GLOWMARK_SURELY_UNSET_VARIABLE"), std::nullopt);
  EXPECT_FALSE(info.hostName().empty());
  // Any real kernel reports more than 2.0.0, which shows the release was actually parsed.
  EXPECT_GT(info.operatingSystemVersion(), (OperatingSystemVersion{2, 0, 0}));

  // The real listing must include this process with the same executable path and arguments as the
  // per-process accessors give.
  const std::vector<RunningProcess> processes = info.runningProcesses();
  auto self = std::find_if(processes.begin(), processes.end(),
                           [](const RunningProcess& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->executablePath, exe);
  EXPECT_EQ(self->arguments, info.arguments());
}

// These are the fixed defaults. update hands the mutable Facts to the lambda, so one call can
// change several facts together.
TEST(ProcessInfoTest, SimulatedFactsAreFixedAndSettable) {
  auto simulated = std::make_shared<SimulatedProcessInfo>();
  EXPECT_EQ(simulated->operatingSystemVersion(), (OperatingSystemVersion{14, 0, 0}));
  EXPECT_EQ(simulated->modelIdentifier(), "Mac14,6");
  EXPECT_EQ(simulated->osBuild(), "23A344");
  EXPECT_EQ(simulated->processIdentifier(), 4242);
  EXPECT_EQ(simulated->isDebuggerAttached(), false);

  simulated->update([](SimulatedProcessInfo::Facts& facts) {
    facts.debuggerAttached = true;
    facts.operatingSystemVersion = {13, 5, 1};
    facts.environment["LANG"] = "de_DE.UTF-8";
  });
  EXPECT_EQ(simulated->isDebuggerAttached(), true);
  EXPECT_FALSE(simulated->isOperatingSystemAtLeast({14, 0, 0}));
  EXPECT_TRUE(simulated->isOperatingSystemAtLeast({13, 5, 0}));
  EXPECT_EQ(simulated->environmentValue("LANG"), "de_DE.UTF-8");
  // The default simulated environment has no HOME, so an unset variable reads as nullopt.
  EXPECT_EQ(simulated->environmentValue("HOME"), std::nullopt);

  // resetShared must drop the simulated instance and install a backend whose pid is this process's
  // own.
  ProcessInfo::setShared(simulated);
  EXPECT_EQ(ProcessInfo::shared(), simulated);
  ProcessInfo::resetShared();
  EXPECT_NE(ProcessInfo::shared(), simulated);
  EXPECT_EQ(ProcessInfo::shared()->processIdentifier(), static_cast<int>(::getpid()));
}

}  // namespace
