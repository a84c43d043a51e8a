// The delegate forwarder of the application object: SDK components that want application
// callbacks register here. Its enabled flag comes from the Info.plist key
// "BeaconAppDelegateForwarderEnabled".
#pragma once

#include <memory>

#include "Beacon/Internals/DelegateForwarder/DelegateForwarder.h"
#include "platform/desktop/Application.h"

namespace beacon {

inline constexpr const char* kAppDelegateForwarderEnabledKey = "BeaconAppDelegateForwarderEnabled";

class AppDelegateForwarder : public DelegateForwarder<platform::ApplicationDelegate> {
 public:
  // Created on first use, enabled from the Info.plist key.
  static std::shared_ptr<AppDelegateForwarder> sharedInstance();
  static void resetSharedInstance();
  static const char* enabledKey() { return kAppDelegateForwarderEnabledKey; }
};

}  // namespace beacon
