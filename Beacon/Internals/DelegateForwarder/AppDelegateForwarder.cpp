/*
 * Gives the application's delegate forwarder a lazily created shared instance whose enabled flag
 * is read from its Info.plist key at creation; resetting drops it, so the next request builds and
 * reads it again.
 */
#include "Beacon/Internals/DelegateForwarder/AppDelegateForwarder.h"

#include "platform/runtime/Once.h"

namespace beacon {
namespace {
platform::SharedInstance<AppDelegateForwarder>& appDelegateForwarderSlot() {
  static platform::SharedInstance<AppDelegateForwarder> s;
  return s;
}
}  // namespace

std::shared_ptr<AppDelegateForwarder> AppDelegateForwarder::sharedInstance() {
  return appDelegateForwarderSlot().get([] {
    auto forwarder = std::make_shared<AppDelegateForwarder>();
    forwarder->setEnabledFromPlistForKey(kAppDelegateForwarderEnabledKey);
    return forwarder;
  });
}

void AppDelegateForwarder::resetSharedInstance() {
  appDelegateForwarderSlot().reset();
}

}  // namespace beacon
