// Starting the application when the user logs in: the application registers itself as a login
// item, or unregisters. `XdgAutostartLoginItemService` does it with an XDG autostart entry.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Bundle;

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;

  // The application starts at login from now on. False, with the reason in `error`, when the
  // system refuses.
  bool registerAndReturnError(std::string* error = nullptr);
  // The application no longer starts at login. False, with the reason in `error`, on failure.
  bool unregisterAndReturnError(std::string* error = nullptr);
  virtual bool isRegistered() const = 0;

 protected:
  virtual bool registerLoginItem(std::string* error) = 0;
  virtual bool unregisterLoginItem(std::string* error) = 0;
};

}  // namespace platform
