// Login items as XDG autostart entries.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/LoginItemService.h"

namespace platform {

class Bundle;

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

}  // namespace platform
