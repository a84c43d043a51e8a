// What the SDK's pipeline needs from the system, in one place: the clock that times every delay,
// the SDK's preferences, the secret store, the notification centre and network monitor service,
// and the SDK directory. It is filled once from the process-wide instances where the SDK starts
// and handed to the store, the ingestions and the HTTP client through their constructors, so
// that none of them reaches for a process-wide instance on its own and a test can give each one
// exactly the services it wants.
#pragma once

#include <filesystem>
#include <memory>

namespace platform {
class Clock;
class Keychain;
class NotificationCenter;
class ReachabilityService;
}  // namespace platform

namespace beacon {

class BeaconUserDefaults;

struct SdkEnvironment {
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<BeaconUserDefaults> defaults;
  std::shared_ptr<platform::Keychain> keychain;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  std::shared_ptr<platform::ReachabilityService> reachability;
  // "$XDG_DATA_HOME/<bundle id>/com.glowmark.beacon", created when the environment is filled.
  std::filesystem::path sdkDirectory;

  // The process-wide instances as they are now.
  static SdkEnvironment fromShared();
};

}  // namespace beacon
