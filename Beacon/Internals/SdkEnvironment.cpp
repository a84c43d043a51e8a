/*
 * Fills an SdkEnvironment from each process-wide accessor.
 */
#include "Beacon/Internals/SdkEnvironment.h"

#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/Utility.h"
#include "platform/network/Reachability.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/Keychain.h"

namespace beacon {

SdkEnvironment SdkEnvironment::fromShared() {
  // Each member keeps the shared pointer as it is now; resetting a shared instance later does not
  // change an environment already filled.
  SdkEnvironment environment;
  environment.clock = platform::Clock::shared();
  environment.defaults = BeaconUserDefaults::shared();
  environment.keychain = platform::Keychain::shared();
  environment.notificationCenter = platform::NotificationCenter::defaultCenter();
  environment.reachability = platform::ReachabilityService::shared();
  environment.sdkDirectory = Utility::beaconDirectoryURL();
  return environment;
}

}  // namespace beacon
