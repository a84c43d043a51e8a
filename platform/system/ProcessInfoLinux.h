// The process and machine facts as Linux tells them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/ProcessInfo.h"

namespace platform {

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
  std::optional<bool> isDebuggerAttached() const override;
  // Every numbered folder of /proc; processes that end while being read are left out.
  std::vector<RunningProcess> runningProcesses() const override;
  std::string hostName() const override;

 private:
  KernelIdentity kernel() const;

  std::filesystem::path procRoot_;
  std::filesystem::path sysRoot_;
  std::optional<KernelIdentity> kernel_;
};

}  // namespace platform
