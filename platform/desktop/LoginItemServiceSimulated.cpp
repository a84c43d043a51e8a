/*
 * Each request is appended to `requests_` before the refusal check, so refused requests are
 * recorded too; a refusal fills `error` and leaves the registration as it was.
 */
#include "platform/desktop/LoginItemServiceSimulated.h"

namespace platform {

bool SimulatedLoginItemService::registerLoginItem(std::string* error) {
  requests_.push_back(true);
  if (refuses_) {
    if (error) *error = "The operation was not permitted.";
    return false;
  }
  registered_ = true;
  return true;
}

bool SimulatedLoginItemService::unregisterLoginItem(std::string* error) {
  requests_.push_back(false);
  if (refuses_) {
    if (error) *error = "The operation was not permitted.";
    return false;
  }
  registered_ = false;
  return true;
}

}  // namespace platform
