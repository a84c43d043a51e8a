/*
 * Maps archive class names to factories so keyed archives can be decoded back into logs,
 * containers and history records. The core classes register once per process, while the registrars
 * that other code adds run again on every registerKnownArchiveClasses call, after the core ones.
 */
#include "Beacon/Internals/Model/ArchiveClasses.h"

#include <mutex>
#include <vector>

#include "Beacon/Internals/Context/Session/SessionHistoryInfo.h"
#include "Beacon/Internals/Context/UserId/UserIdHistoryInfo.h"
#include "Beacon/Internals/Model/AbstractLog.h"
#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "Beacon/Internals/Model/LogContainer.h"
#include "Beacon/Internals/Model/LogWithProperties.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Model/Device.h"

namespace beacon {

void registerCoreArchiveClasses() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls register only once, legacy names included.
  std::call_once(once, [] {
    Device::registerArchiveClasses();
    KeyedArchive::registerClass("BKBCAbstractLog", &decodeLog<AbstractLog>);
    KeyedArchive::registerClass("BKBCLogWithProperties", &decodeLog<LogWithProperties>);
    KeyedArchive::registerClass("BKBCStartServiceLog", &decodeLog<StartServiceLog>);
    KeyedArchive::registerClass("BKBCLogContainer", &LogContainer::decode);
    KeyedArchive::registerClass("BKBCSessionHistoryInfo", &SessionHistoryInfo::decode);
    KeyedArchive::registerClass("BKBCUserIdHistoryInfo", &UserIdHistoryInfo::decode);
    KeyedArchive::registerClass("BKBCCompactSchemaLog", &decodeLog<CompactSchemaLog>);
    registerCompactSchemaArchiveClasses();
    // Archives written under the older class names decode as the current classes.
    KeyedArchive::addMigrationClasses(coreLegacyArchiveClassNames());
  });
}

namespace {

struct Registrars {
  std::mutex mutex;
  std::vector<std::function<void()>> list;
};

// A function-local static exists on first use, whatever the order of static initialisation.
Registrars& registrars() {
  static Registrars r;
  return r;
}

}  // namespace

// Nothing removes duplicates: a registrar added twice runs twice.
void addArchiveClassRegistrar(std::function<void()> registrar) {
  std::lock_guard lock(registrars().mutex);
  registrars().list.push_back(std::move(registrar));
}

void registerKnownArchiveClasses() {
  registerCoreArchiveClasses();
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lock(registrars().mutex);
    // The list is copied under the lock and run outside it, so a registrar may add another without
    // deadlock; one added meanwhile runs on the next call.
    list = registrars().list;
  }
  for (const auto& registrar : list)
    registrar();
}

const std::map<std::string, std::string>& coreLegacyArchiveClassNames() {
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> m;
    for (const char* name :
         {"DeviceHistoryInfo", "Device", "StartServiceLog", "SessionHistoryInfo",
          "UserIdHistoryInfo", "LogWithProperties", "LogContainer", "WrapperSdk", "AbstractLog"}) {
      // For example, "BKDevice" decodes as "BKBCDevice".
      m[std::string("BK") + name] = std::string("BKBC") + name;
    }
    return m;
  }();
  return names;
}

}  // namespace beacon
