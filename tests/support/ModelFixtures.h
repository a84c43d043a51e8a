// Model objects with fixed contents for tests: a complete device record and fixed times.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "Beacon/Internals/Util/KeyedArchive.h"
#include "Beacon/Model/Device.h"
#include "BeaconAnalytics/Model/ArchiveClasses.h"
#include "platform/runtime/Clock.h"

namespace testsupport {

// 2026-12-12T13:32:21.123Z
inline platform::TimePoint fixedTime() {
  return platform::TimePoint(std::chrono::milliseconds(1'797'082'341'123));
}

// A device record with every field the tracker fills on this platform.
inline std::shared_ptr<beacon::Device> makeDevice() {
  auto d = std::make_shared<beacon::Device>();
  d->sdkName = "beacon.macos";
  d->sdkVersion = "5.0.1";
  d->model = "Mac14,6";
  d->oemName = "Apple";
  d->osName = "macOS";
  d->osVersion = "14.0.0";
  d->osBuild = "23A344";
  d->locale = "en_US";
  d->timeZoneOffset = 60;
  d->screenSize = "1512x982";
  d->appVersion = "1.0.0";
  d->appBuild = "1";
  d->appNamespace = "com.glowmark.Glowmark";
  return d;
}

// Registers every archive class and legacy name of the SDK, as the SDK does at start.
inline void registerAllArchiveClasses() {
  beacon::registerCoreArchiveClasses();
  beacon::registerAnalyticsArchiveClasses();
  beacon::KeyedArchive::addMigrationClasses(beacon::coreLegacyArchiveClassNames());
  beacon::KeyedArchive::addMigrationClasses(beacon::analyticsLegacyArchiveClassNames());
}

// The text of a fixture file under tests/.
inline std::string readFixture(const std::string& relativePath) {
  std::ifstream in(std::string(GLOWMARK_TESTS_DIR) + "/" + relativePath, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace testsupport
