/*
 * Keeps the process-wide ProcessInfo in one SharedInstance slot: shared() reads it, handing get a
 * factory for the default LinuxProcessInfo, while setShared and resetShared replace or clear it.
 * It also turns kernel release text into version numbers.
 */
#include "platform/system/ProcessInfo.h"

#include <charconv>

#include "platform/runtime/Once.h"
#include "platform/system/ProcessInfoLinux.h"

namespace platform {
namespace {

// A function-local static, so the slot is built on the first call from any of the three accessors,
// whichever comes first.
SharedInstance<ProcessInfo>& processInfoSlot() {
  static SharedInstance<ProcessInfo> slot;
  return slot;
}

}  // namespace

std::shared_ptr<ProcessInfo> ProcessInfo::shared() {
  return processInfoSlot().get([] { return std::make_shared<LinuxProcessInfo>(); });
}

void ProcessInfo::setShared(std::shared_ptr<ProcessInfo> info) {
  processInfoSlot().set(std::move(info));
}

void ProcessInfo::resetShared() {
  processInfoSlot().reset();
}

OperatingSystemVersion ProcessInfo::parseOperatingSystemVersion(std::string_view release) {
  OperatingSystemVersion version;
  int* parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
  const char* p = release.data();
  const char* end = release.data() + release.size();
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    // Fills major, minor and patch in turn and stops at the first part that fails.
    // "6.1.0-18-amd64" gives 6, 1, 0; "5.15" gives 5, 15, 0. A negative number such as "-3" stops
    // it and leaves that part and later ones at 0.
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || value < 0) break;
    *parts[i] = value;
    p = next;
    if (p == end || *p != '.') break;
    ++p;
  }
  return version;
}

}  // namespace platform
