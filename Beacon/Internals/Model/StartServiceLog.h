// The log that names the services started with the SDK.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/AbstractLog.h"

namespace beacon {

class StartServiceLog : public AbstractLog, public NoAutoAssignSessionIdLog {
 public:
  static constexpr const char* kType = "startService";

  StartServiceLog() { setType(kType); }

  const std::optional<std::vector<std::string>>& services() const { return services_; }
  void setServices(std::optional<std::vector<std::string>> services) {
    services_ = std::move(services);
  }
  bool isRelayEnabled() const { return isRelayEnabled_; }
  void setIsRelayEnabled(bool enabled) { isRelayEnabled_ = enabled; }

  // "services" and "isRelayEnabled" only when services are set.
  JsonObject serializeToDictionary() const override;
  // Compares the services, not the relay flag.
  bool isEqual(const AbstractLog& other) const override;
  std::string archiveClassName() const override { return "BKBCStartServiceLog"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeWithCoder(const KeyedUnarchiver& coder) override;

 private:
  std::optional<std::vector<std::string>> services_;
  bool isRelayEnabled_ = false;
};

}  // namespace beacon
