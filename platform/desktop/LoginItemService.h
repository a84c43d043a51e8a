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

// Writes $XDG_CONFIG_HOME/autostart/<application id>.desktop, which desktop sessions read at
// login, and removes it again. The folder is looked up on every call.
class XdgAutostartLoginItemService final : public LoginItemService {
 public:
  XdgAutostartLoginItemService(std::string applicationId, std::string name,
                               std::filesystem::path executable);
  // The entry for the main bundle's application (its identifier, name and executable).
  static std::shared_ptr<XdgAutostartLoginItemService> forBundle(const Bundle& bundle);

  std::filesystem::path entryPath() const;
  bool isRegistered() const override;

  // The desktop entry that starts `executable`. Nullopt when the path cannot be written in an
  // Exec line (it holds a line break).
  static std::optional<std::string> desktopEntry(const std::string& name,
                                                 const std::filesystem::path& executable);

 protected:
  bool registerLoginItem(std::string* error) override;
  // Removing an entry that is not there succeeds.
  bool unregisterLoginItem(std::string* error) override;

 private:
  std::string applicationId_;
  std::string name_;
  std::filesystem::path executable_;
};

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
