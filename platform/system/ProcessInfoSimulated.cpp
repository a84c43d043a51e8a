/*
 * Each ProcessInfo answer copies one field of facts_ while holding mutex_, so a test thread can
 * change the facts through setFacts or update while the code under test reads them on other
 * threads. Answers are returned by value and never by reference into facts_, so a later change
 * does not alter an answer already given.
 */
#include "platform/system/ProcessInfoSimulated.h"

namespace platform {

// Uses the member defaults declared in Facts.
SimulatedProcessInfo::SimulatedProcessInfo() : facts_() {}

SimulatedProcessInfo::SimulatedProcessInfo(Facts facts) : facts_(std::move(facts)) {}

// Returns a snapshot copy. Changes made between this call and a later setFacts are overwritten;
// update makes a change under a single lock instead.
SimulatedProcessInfo::Facts SimulatedProcessInfo::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

void SimulatedProcessInfo::setFacts(Facts facts) {
  std::lock_guard lock(mutex_);
  facts_ = std::move(facts);
}

std::map<std::string, std::string> SimulatedProcessInfo::environment() const {
  std::lock_guard lock(mutex_);
  return facts_.environment;
}

// Looks only in the simulated map, never in the real environment; a name that is not in the map
// gives nullopt.
std::optional<std::string> SimulatedProcessInfo::environmentValue(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = facts_.environment.find(name);
  if (it == facts_.environment.end()) return std::nullopt;
  return it->second;
}

int SimulatedProcessInfo::processIdentifier() const {
  std::lock_guard lock(mutex_);
  return facts_.processIdentifier;
}

std::string SimulatedProcessInfo::processName() const {
  std::lock_guard lock(mutex_);
  return facts_.processName;
}

std::vector<std::string> SimulatedProcessInfo::arguments() const {
  std::lock_guard lock(mutex_);
  return facts_.arguments;
}

OperatingSystemVersion SimulatedProcessInfo::operatingSystemVersion() const {
  std::lock_guard lock(mutex_);
  return facts_.operatingSystemVersion;
}

std::string SimulatedProcessInfo::operatingSystemVersionString() const {
  std::lock_guard lock(mutex_);
  return facts_.operatingSystemVersionString;
}

std::string SimulatedProcessInfo::modelIdentifier() const {
  std::lock_guard lock(mutex_);
  return facts_.modelIdentifier;
}

std::string SimulatedProcessInfo::osBuild() const {
  std::lock_guard lock(mutex_);
  return facts_.osBuild;
}

std::optional<bool> SimulatedProcessInfo::isDebuggerAttached() const {
  std::lock_guard lock(mutex_);
  return facts_.debuggerAttached;
}

std::vector<RunningProcess> SimulatedProcessInfo::runningProcesses() const {
  std::lock_guard lock(mutex_);
  return facts_.runningProcesses;
}

std::string SimulatedProcessInfo::hostName() const {
  std::lock_guard lock(mutex_);
  return facts_.hostName;
}

}  // namespace platform
