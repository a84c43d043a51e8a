// The archive classes of the SDK core and their legacy names. Registering makes archives of
// these classes decodable; it is idempotent and cheap to repeat.
#pragma once

#include <map>
#include <string>

namespace beacon {

// Log records, the container, the device record and the history entries.
void registerCoreArchiveClasses();

// Names written by earlier versions (prefix "BK") mapped to the current classes ("BKBC").
const std::map<std::string, std::string>& coreLegacyArchiveClassNames();

}  // namespace beacon
