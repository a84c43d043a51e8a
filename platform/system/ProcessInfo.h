// Facts about the running process and the machine: environment, arguments, operating-system
// version, model, debugger, other processes. Code that depends on them asks `ProcessInfo::shared()`
// so that tests can install a `SimulatedProcessInfo` with the facts they need.
#pragma once

#include <compare>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct OperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;

  friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

struct RunningProcess {
  int pid = 0;
  std::string name;                      // the short command name
  std::filesystem::path executablePath;  // empty when not allowed to see it
  std::vector<std::string> arguments;

  friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;

  // The process-wide instance: a LinuxProcessInfo unless a test installed another.
  static std::shared_ptr<ProcessInfo> shared();
  static void setShared(std::shared_ptr<ProcessInfo> info);
  // Back to a LinuxProcessInfo.
  static void resetShared();

  virtual std::map<std::string, std::string> environment() const = 0;
  virtual std::optional<std::string> environmentValue(const std::string& name) const = 0;
  virtual int processIdentifier() const = 0;
  virtual std::string processName() const = 0;
  virtual std::vector<std::string> arguments() const = 0;
  virtual OperatingSystemVersion operatingSystemVersion() const = 0;
  // A human-readable description of the operating system and its version.
  virtual std::string operatingSystemVersionString() const = 0;
  // The hardware model; "Unknown" when it cannot be found.
  virtual std::string modelIdentifier() const = 0;
  // The build of the operating system; "Unknown" when it cannot be found.
  virtual std::string osBuild() const = 0;
  virtual bool isDebuggerAttached() const = 0;
  virtual std::vector<RunningProcess> runningProcesses() const = 0;
  virtual std::string hostName() const = 0;

  bool isOperatingSystemAtLeast(const OperatingSystemVersion& version) const {
    return operatingSystemVersion() >= version;
  }

  // The leading "major[.minor[.patch]]" of a kernel release such as "6.1.0-18-amd64"; missing
  // parts are 0, and text without a leading number is 0.0.0.
  static OperatingSystemVersion parseOperatingSystemVersion(std::string_view release);
};

// What uname(2) tells about the kernel.
struct KernelIdentity {
  std::string systemName;  // "Linux"
  std::string release;     // "6.1.0-18-amd64"
  std::string version;     // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
  std::string nodeName;    // the host name
};

// The facts as Linux tells them, read from /proc, /sys and uname. The roots of /proc and /sys, and
// the kernel identity, can be replaced with fixtures.
class LinuxProcessInfo final : public ProcessInfo {
 public:
  explicit LinuxProcessInfo(std::filesystem::path procRoot = "/proc",
                            std::filesystem::path sysRoot = "/sys",
                            std::optional<KernelIdentity> kernel = std::nullopt);

  std::map<std::string, std::string> environment() const override;
  std::optional<std::string> environmentValue(const std::string& name) const override;
  int processIdentifier() const override;
  // /proc/self/comm, else the executable's file name.
  std::string processName() const override;
  // /proc/self/cmdline.
  std::vector<std::string> arguments() const override;
  OperatingSystemVersion operatingSystemVersion() const override;
  // "Linux 6.1.0-18-amd64".
  std::string operatingSystemVersionString() const override;
  // /sys/class/dmi/id/product_name, else board_name.
  std::string modelIdentifier() const override;
  // The kernel's version field, e.g. "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1".
  std::string osBuild() const override;
  // TracerPid in /proc/self/status is not 0.
  bool isDebuggerAttached() const override;
  // Every numbered folder of /proc; processes that end while being read are left out.
  std::vector<RunningProcess> runningProcesses() const override;
  std::string hostName() const override;

 private:
  KernelIdentity kernel() const;

  std::filesystem::path procRoot_;
  std::filesystem::path sysRoot_;
  std::optional<KernelIdentity> kernel_;
};

// Fixed, settable answers for tests. Thread-safe.
class SimulatedProcessInfo final : public ProcessInfo {
 public:
  struct Facts {
    std::map<std::string, std::string> environment;
    int processIdentifier = 4242;
    std::string processName = "Glowmark";
    std::vector<std::string> arguments{"Glowmark"};
    OperatingSystemVersion operatingSystemVersion{14, 0, 0};
    std::string operatingSystemVersionString = "14.0.0 (23A344)";
    std::string modelIdentifier = "Mac14,6";
    std::string osBuild = "23A344";
    bool debuggerAttached = false;
    std::vector<RunningProcess> runningProcesses{{4242, "Glowmark", {}, {"Glowmark"}}};
    std::string hostName = "glowmark-host";
  };

  SimulatedProcessInfo();
  explicit SimulatedProcessInfo(Facts facts);

  Facts facts() const;
  void setFacts(Facts facts);
  // Changes some facts in place: `info.update([](auto& f) { f.debuggerAttached = true; })`.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(facts_);
  }

  std::map<std::string, std::string> environment() const override;
  std::optional<std::string> environmentValue(const std::string& name) const override;
  int processIdentifier() const override;
  std::string processName() const override;
  std::vector<std::string> arguments() const override;
  OperatingSystemVersion operatingSystemVersion() const override;
  std::string operatingSystemVersionString() const override;
  std::string modelIdentifier() const override;
  std::string osBuild() const override;
  bool isDebuggerAttached() const override;
  std::vector<RunningProcess> runningProcesses() const override;
  std::string hostName() const override;

 private:
  mutable std::mutex mutex_;
  Facts facts_;
};

}  // namespace platform
