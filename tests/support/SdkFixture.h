// A clean SDK environment per test: in-memory preferences, an in-memory secret store, a manual
// clock, fresh shared instances, and the logger's defaults afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Logger.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/ClockManual.h"
#include "platform/system/Keychain.h"
#include "platform/system/KeychainInMemory.h"
#include "platform/system/UserDefaults.h"
#include "platform/system/UserDefaultsInMemory.h"

namespace testsupport {

class SdkFixture : public testing::Test {
 protected:
  void SetUp() override {
    defaultsBackend_ = std::make_shared<platform::InMemoryUserDefaultsBackend>();
    platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>(defaultsBackend_));
    beacon::BeaconUserDefaults::resetSharedInstance();
    keychain_ = std::make_shared<platform::InMemoryKeychain>();
    platform::Keychain::setShared(keychain_);
    clock_ = std::make_shared<platform::ManualClock>(
        platform::TimePoint(std::chrono::milliseconds(1'797'082'341'123)));
    platform::Clock::setShared(clock_);
  }
  void TearDown() override {
    platform::Clock::resetShared();
    platform::Keychain::resetShared();
    beacon::BeaconUserDefaults::resetSharedInstance();
    platform::UserDefaults::resetStandard();
    beacon::Logger::resetToDefaults();
  }

  // Simulates a restart: new preference and store objects over the same stored data.
  void restartPreferences() {
    platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>(defaultsBackend_));
    beacon::BeaconUserDefaults::resetSharedInstance();
  }

  std::shared_ptr<platform::InMemoryUserDefaultsBackend> defaultsBackend_;
  std::shared_ptr<platform::InMemoryKeychain> keychain_;
  std::shared_ptr<platform::ManualClock> clock_;
};

}  // namespace testsupport
