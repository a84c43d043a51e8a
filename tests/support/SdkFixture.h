// The one clean SDK environment every SDK test starts from: every process-wide instance the SDK
// can reach is replaced by a simulated one (a manual clock, in-memory preferences and secret
// store, a reachable simulated network, a fresh notification centre, simulated device, process
// and workspace facts) and the SDK's own shared objects are forgotten; the SDK directory is a
// private scratch folder. Afterwards every pending log message is handled and everything is reset
// again, so that tests pass in any order within one process.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "Beacon/Beacon.h"
#include "Beacon/Internals/Context/Session/SessionContext.h"
#include "Beacon/Internals/Context/UserId/UserIdContext.h"
#include "Beacon/Internals/DelegateForwarder/AppDelegateForwarder.h"
#include "Beacon/Internals/DelegateForwarder/DelegateForwarder.h"
#include "Beacon/Internals/DeviceTracker.h"
#include "Beacon/Internals/HttpClient/DependencyConfiguration.h"
#include "Beacon/Internals/Ingestion/TicketCache.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/SdkEnvironment.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "BeaconAnalytics/Analytics.h"
#include "BeaconAnalytics/TransmissionTarget/AnalyticsTransmissionTarget.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/Workspace.h"
#include "platform/desktop/WorkspaceSimulated.h"
#include "platform/network/Reachability.h"
#include "platform/network/ReachabilitySimulated.h"
#include "platform/network/UrlSession.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/ClockManual.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/Bundle.h"
#include "platform/system/DeviceFacts.h"
#include "platform/system/DeviceFactsSimulated.h"
#include "platform/system/Keychain.h"
#include "platform/system/KeychainInMemory.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/ProcessInfoSimulated.h"
#include "platform/system/UserDefaults.h"
#include "platform/system/UserDefaultsInMemory.h"
#include "support/PlatformScopes.h"
#include "support/TempHome.h"

namespace testsupport {

// Forgets every process-wide instance, of the platform layer and of the SDK, and the logger's
// settings: the state of a fresh process.
inline void resetEverySharedInstance() {
  beacon::Analytics::resetSharedInstance();
  beacon::AnalyticsTransmissionTarget::setAuthenticationProvider(nullptr);
  beacon::Beacon::resetSharedInstance();
  beacon::DependencyConfiguration::setHttpClient(nullptr);
  beacon::DeviceTracker::resetSharedInstance();
  beacon::SessionContext::resetSharedInstance();
  beacon::UserIdContext::resetSharedInstance();
  beacon::AppDelegateForwarder::resetSharedInstance();
  beacon::DelegateForwarderBase::resetTraceBuffer();
  beacon::BeaconUserDefaults::resetSharedInstance();
  beacon::TicketCache::resetSharedInstance();
  beacon::Utility::resetBeaconDirectory();
  platform::UrlSession::resetFactory();
  platform::ReachabilityService::resetShared();
  platform::NotificationCenter::resetDefaultCenter();
  platform::Workspace::resetShared();
  platform::Application::resetShared();
  platform::ProcessInfo::resetShared();
  platform::DeviceFacts::resetShared();
  platform::Bundle::resetMain();
  platform::Keychain::resetShared();
  platform::UserDefaults::resetStandard();
  platform::Clock::resetShared();
  beacon::Logger::resetToDefaults();
}

// Makes the main bundle an application with an identifier and its versions, so that the device
// record of every log is complete (a test program's own bundle has no versions).
inline void useTestApplicationBundle() {
  platform::Bundle::setMain(platform::Bundle::inMemory(
      platform::plist::Dictionary{{"CFBundleIdentifier", "com.glowmark.Glowmark"},
                                  {"CFBundleShortVersionString", "1.0.0"},
                                  {"CFBundleVersion", "1"}}));
}

class SdkFixture : public testing::Test {
 protected:
  void SetUp() override {
    resetEverySharedInstance();
    dataHome_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", scratch_.path().string());
    clock_ = std::make_shared<platform::ManualClock>(
        platform::TimePoint(std::chrono::milliseconds(1'797'082'341'123)));
    platform::Clock::setShared(clock_);
    defaultsBackend_ = std::make_shared<platform::InMemoryUserDefaultsBackend>();
    platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>(defaultsBackend_));
    keychain_ = std::make_shared<platform::InMemoryKeychain>();
    platform::Keychain::setShared(keychain_);
    network_ = std::make_shared<platform::SimulatedReachabilityService>();
    platform::ReachabilityService::setShared(network_);
    deviceFacts_ = std::make_shared<platform::SimulatedDeviceFacts>();
    platform::DeviceFacts::setShared(deviceFacts_);
    processInfo_ = std::make_shared<platform::SimulatedProcessInfo>();
    platform::ProcessInfo::setShared(processInfo_);
    workspace_ = std::make_shared<platform::SimulatedWorkspace>();
    platform::Workspace::setShared(workspace_);
  }
  void TearDown() override {
    // Messages still on their way would reach the next test's capture.
    beacon::Logger::flush();
    platform::RunLoop::main().runPending();
    resetEverySharedInstance();
    dataHome_.reset();
  }

  // The services of this test, as the SDK takes them where it starts.
  beacon::SdkEnvironment environment() const { return beacon::SdkEnvironment::fromShared(); }

  // Simulates a restart: new preference and store objects over the same stored data.
  void restartPreferences() {
    platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>(defaultsBackend_));
    beacon::BeaconUserDefaults::resetSharedInstance();
  }

  TempDir scratch_;
  std::unique_ptr<ScopedEnv> dataHome_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<platform::InMemoryUserDefaultsBackend> defaultsBackend_;
  std::shared_ptr<platform::InMemoryKeychain> keychain_;
  std::shared_ptr<platform::SimulatedReachabilityService> network_;
  std::shared_ptr<platform::SimulatedDeviceFacts> deviceFacts_;
  std::shared_ptr<platform::SimulatedProcessInfo> processInfo_;
  std::shared_ptr<platform::SimulatedWorkspace> workspace_;
};

}  // namespace testsupport
