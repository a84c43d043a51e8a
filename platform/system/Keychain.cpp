#include "platform/system/Keychain.h"

#include "platform/runtime/Once.h"
#include "platform/system/KeychainFile.h"

namespace platform {
namespace {

SharedInstance<Keychain>& slot() {
  static SharedInstance<Keychain> s;
  return s;
}

}  // namespace

std::shared_ptr<Keychain> Keychain::shared() {
  return slot().get([] { return std::make_shared<FileKeychain>(); });
}

void Keychain::setShared(std::shared_ptr<Keychain> keychain) {
  slot().set(std::move(keychain));
}

void Keychain::resetShared() {
  slot().reset();
}

}  // namespace platform
