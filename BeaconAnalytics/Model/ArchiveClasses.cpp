/*
 * Lets the keyed archive rebuild analytics objects from stored data: each archive class name is
 * tied to a decoder that default-constructs the object and reads its fields, and older "BK" names
 * are mapped onto the current "BKBC" ones. A registrar added during static initialization runs
 * registerAnalyticsArchiveClasses, whose call_once keeps repeated calls from registering twice.
 */
#include "BeaconAnalytics/Model/ArchiveClasses.h"

#include <mutex>

#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"

namespace beacon {
namespace {

template <class T>
std::shared_ptr<Archivable> decodeProperty(const KeyedUnarchiver& coder) {
  // Default-constructed, then filled by its own decodeWithCoder; one instantiation serves each
  // typed-property kind.
  auto property = std::make_shared<T>();
  property->decodeWithCoder(coder);
  return property;
}

// Whenever this library's log kinds are linked in, the SDK registers them before it first reads
// its store, whether or not the analytics service is started in this process.
[[maybe_unused]] const bool kRegistrarAdded = [] {
  addArchiveClassRegistrar(&registerAnalyticsArchiveClasses);
  return true;
}();

}  // namespace

void registerAnalyticsArchiveClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The log names match the archiveClassName() each class answers.
    KeyedArchive::registerClass("BKBCStartSessionLog", &decodeLog<StartSessionLog>);
    KeyedArchive::registerClass("BKBCLogWithNameAndProperties",
                                &decodeLog<LogWithNameAndProperties>);
    KeyedArchive::registerClass("BKBCPageLog", &decodeLog<PageLog>);
    KeyedArchive::registerClass("BKBCEventLog", &decodeLog<EventLog>);
    KeyedArchive::registerClass("BKBCEventProperties", &EventProperties::decode);
    KeyedArchive::registerClass("BKBCStringTypedProperty", &decodeProperty<StringTypedProperty>);
    KeyedArchive::registerClass("BKBCLongTypedProperty", &decodeProperty<LongTypedProperty>);
    KeyedArchive::registerClass("BKBCDoubleTypedProperty", &decodeProperty<DoubleTypedProperty>);
    KeyedArchive::registerClass("BKBCBooleanTypedProperty", &decodeProperty<BooleanTypedProperty>);
    KeyedArchive::registerClass("BKBCDateTimeTypedProperty",
                                &decodeProperty<DateTimeTypedProperty>);
    // Archives written under the older class names decode as the current classes.
    KeyedArchive::addMigrationClasses(analyticsLegacyArchiveClassNames());
  });
}

const std::map<std::string, std::string>& analyticsLegacyArchiveClassNames() {
  // A function-local static is initialized once, even when first calls are concurrent.
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> m;
    for (const char* name : {"SessionHistoryInfo", "AbstractLog", "EventLog", "PageLog",
                             "EventProperties", "LogWithNameAndProperties", "BooleanTypedProperty",
                             "DateTimeTypedProperty", "DoubleTypedProperty", "LongTypedProperty",
                             "StringTypedProperty", "TypedProperty", "StartSessionLog"}) {
      // For example "BKEventLog" maps to "BKBCEventLog".
      m[std::string("BK") + name] = std::string("BKBC") + name;
    }
    return m;
  }();
  return names;
}

}  // namespace beacon
