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
  // Whether a tracer (a debugger) is attached to this process; nothing when that cannot be found
  // out.
  virtual std::optional<bool> isDebuggerAttached() const = 0;
  virtual std::vector<RunningProcess> runningProcesses() const = 0;
  virtual std::string hostName() const = 0;

  bool isOperatingSystemAtLeast(const OperatingSystemVersion& version) const {
    return operatingSystemVersion() >= version;
  }

  // The leading "major[.minor[.patch]]" of a kernel release such as "6.1.0-18-amd64"; missing
  // parts are 0, and text without a leading number is 0.0.0.
  static OperatingSystemVersion parseOperatingSystemVersion(std::string_view release);
};

}  // namespace platform
