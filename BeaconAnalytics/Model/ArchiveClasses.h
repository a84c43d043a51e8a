// The archive classes of the analytics service and their legacy names.
#pragma once

#include <map>
#include <string>

namespace beacon {

// Session, page and event logs, event properties and typed properties. Idempotent.
void registerAnalyticsArchiveClasses();

// Names written by earlier versions (prefix "BK") mapped to the current classes ("BKBC").
const std::map<std::string, std::string>& analyticsLegacyArchiveClassNames();

}  // namespace beacon
