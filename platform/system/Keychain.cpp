/*
 * Keeps the process-wide Keychain in a SharedInstance slot. shared() builds a default-constructed
 * FileKeychain through the factory, and setShared and resetShared replace the instance or clear
 * it.
 */
#include "platform/system/Keychain.h"

#include "platform/runtime/Once.h"
#include "platform/system/KeychainFile.h"

namespace platform {
namespace {

SharedInstance<Keychain>& keychainSlot() {
  static SharedInstance<Keychain> s;
  return s;
}

}  // namespace

std::shared_ptr<Keychain> Keychain::shared() {
  return keychainSlot().get([] { return std::make_shared<FileKeychain>(); });
}

void Keychain::setShared(std::shared_ptr<Keychain> keychain) {
  keychainSlot().set(std::move(keychain));
}

void Keychain::resetShared() {
  keychainSlot().reset();
}

}  // namespace platform
