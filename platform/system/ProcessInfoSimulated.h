// Process and machine facts for tests, set by the test.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/ProcessInfo.h"

namespace platform {

// Fixed, settable answers for tests. Thread-safe.
class SimulatedProcessInfo final : public ProcessInfo {
 public:
  // Every field has a default, so a test sets only what it checks. By default the one listed
  // running process matches this process's own id, name and arguments, and a debugger reads as not
  // attached.
  struct Facts {
    std::map<std::string, std::string> environment;
    int processIdentifier = 4242;
    std::string processName = "Glowmark";
    std::vector<std::string> arguments{"Glowmark"};
    OperatingSystemVersion operatingSystemVersion{14, 0, 0};
    std::string operatingSystemVersionString = "14.0.0 (23A344)";
    std::string modelIdentifier = "Mac14,6";
    std::string osBuild = "23A344";
    // Setting nullopt simulates the answer that the debugger question cannot be settled, which
    // LinuxProcessInfo gives when the status file is unreadable.
    std::optional<bool> debuggerAttached = false;
    // The values follow the member order of RunningProcess: pid, name, an empty executable path,
    // then the arguments.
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
    // change runs while mutex_ is held, so it must not call this object's other methods. The mutex
    // is not recursive, and those methods would wait on it forever.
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
  std::optional<bool> isDebuggerAttached() const override;
  std::vector<RunningProcess> runningProcesses() const override;
  std::string hostName() const override;

 private:
  mutable std::mutex mutex_;
  Facts facts_;
};

}  // namespace platform
