// Login items kept in memory, for tests.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/LoginItemService.h"

namespace platform {

// Keeps the registration in memory, records every request (true for register) and refuses them
// all while told to.
class SimulatedLoginItemService final : public LoginItemService {
 public:
  bool isRegistered() const override { return registered_; }
  void setRefusesRequests(bool refuses) { refuses_ = refuses; }
  const std::vector<bool>& requests() const { return requests_; }

 protected:
  bool registerLoginItem(std::string* error) override;
  bool unregisterLoginItem(std::string* error) override;

 private:
  bool registered_ = false;
  bool refuses_ = false;
  std::vector<bool> requests_;
};

}  // namespace platform
